// The client of the managed sync service's own status endpoint.
import type { SyncdStatus } from "./types";

export class SyncStatusClient {
  readonly baseUrl: string;

  constructor(host: string, port: number, private readonly fetchImpl: typeof fetch = (i, n) => globalThis.fetch(i, n)) {
    this.baseUrl = `http://${host}:${port}`;
  }

  async getStatus(): Promise<SyncdStatus> {
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, 3000);
    try {
      const response = await this.fetchImpl(`${this.baseUrl}/status`, {
        headers: { Accept: "application/json" },
        signal: controller.signal,
      });
      if (!response.ok) throw new Error(`HTTP ${response.status}: ${response.statusText}`);
      return (await response.json()) as SyncdStatus;
    } catch (error) {
      if (timedOut) throw new Error("Timeout fetching syncd status (3s)");
      if (error instanceof Error) throw error;
      throw new Error("Unknown error fetching syncd status");
    } finally {
      clearTimeout(timer);
    }
  }
}
