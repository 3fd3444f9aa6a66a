import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError, failureText } from "./ApiError";
import { toErrorInfo } from "./errorInfo";
import { ControlApiClient } from "./ControlApiClient";

type Answer = Response | Error | "hang";

// A fetch that answers from a script and records what was asked.
function scriptedFetch(...answers: Answer[]) {
  const calls: { url: string; init: RequestInit }[] = [];
  const fn = vi.fn((url: string, init: RequestInit) => {
    calls.push({ url, init });
    const answer = answers.length > 1 ? answers.shift()! : answers[0];
    if (answer === "hang") {
      return new Promise<Response>((_, reject) =>
        init.signal!.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
      );
    }
    return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer.clone());
  });
  return { fetch: fn as unknown as typeof fetch, calls };
}

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
const text = (status: number, body: string) => new Response(body, { status });

async function failure(promise: Promise<unknown>): Promise<ApiError> {
  try {
    await promise;
  } catch (error) {
    expect(error).toBeInstanceOf(ApiError);
    return error as ApiError;
  }
  throw new Error("the call succeeded");
}

describe("ControlApiClient error answers", () => {
  const body = { error: "Failed to start service: port 8080 is in use" };
  it.each([
    [404, body, "Resource not found", "The requested resource was not found"],
    [409, body, "Conflict", "Cannot perform this action due to a conflict"],
    [422, body, "Validation error", "The request data is invalid"],
    [400, body, "Bad request", "The request is invalid"],
    [401, body, "Unauthorized", "Authentication required"],
    [403, body, "Forbidden", "Access denied"],
    [500, body, "Server error", "Internal server error"],
    [503, body, "Service unavailable", "The service is temporarily unavailable"],
    // A fixed status keeps its title but takes the answer's own details.
    [409, { error: "x", details: "service is stopping" }, "Conflict", "service is stopping"],
    // Other statuses take the answer's error text, else "HTTP {status}".
    [418, { error: "I am a teapot", details: "short and stout" }, "I am a teapot", "short and stout"],
    [502, { other: 1 }, "HTTP 502", undefined],
  ])("status %i with %j is %s", async (status, answer, title, details) => {
    const { fetch } = scriptedFetch(json(status, answer));
    const error = await failure(new ControlApiClient({ fetch }).startService("web"));
    expect(error).toMatchObject({ name: "ApiError", status, message: title, endpoint: "/api/services/web/start" });
    expect(error.details).toBe(details);
  });

  it.each([
    ["a text body becomes the details", text(502, "bad gateway"), "HTTP 502", "bad gateway"],
    ["an empty body gives no details", text(504, ""), "HTTP 504", undefined],
    ["a text body on a fixed status", text(500, "boom"), "Server error", "boom"],
  ])("%s", async (_, response, title, details) => {
    const { fetch } = scriptedFetch(response);
    const error = await failure(new ControlApiClient({ fetch }).getManifest());
    expect(error.message).toBe(title);
    expect(error.details).toBe(details);
  });
});

describe("the text that says what failed", () => {
  it.each([
    ["a fixed status keeps the answer's own error text", json(500, { error: "Failed to set manifest from URL: Network error: no such host" }),
      "Failed to set manifest from URL: Network error: no such host"],
    ["with the answer's details beside it", json(422, { error: "Invalid manifest", details: "services: required" }), "Invalid manifest (services: required)"],
    ["no error text: the title and its details", text(500, "boom"), "Server error: boom"],
    ["a status of its own", json(418, { error: "I am a teapot" }), "I am a teapot"],
    ["no answer at all", new TypeError("Failed to fetch"), "Network error: Failed to connect to the Zorvane service"],
  ])("%s", async (_, answer, expected) => {
    const { fetch } = scriptedFetch(answer);
    const error = await failure(new ControlApiClient({ fetch }).setManifestFromUrl("https://m.test/a.json"));
    expect(failureText(error)).toBe(expected);
    // The store's record of the failure says the same.
    expect(failureText(toErrorInfo(error))).toBe(expected);
  });
});

describe("ControlApiClient requests", () => {
  it("sends JSON headers, the body and percent-encoded names to the fixed base", async () => {
    const { fetch, calls } = scriptedFetch(new Response(null, { status: 204 }));
    const client = new ControlApiClient({ fetch, baseUrl: "http://localhost:7333/" });
    await expect(client.stopService("a b/c")).resolves.toBeUndefined();
    await client.setManifestFromUrl("https://example.test/m.json");
    expect(calls[0].url).toBe("http://localhost:7333/api/services/a%20b%2Fc/stop");
    expect(calls[0].init.method).toBe("POST");
    expect(calls[0].init.headers).toEqual({ "Content-Type": "application/json", Accept: "application/json" });
    expect(calls[0].init.body).toBeUndefined();
    expect(calls[0].init.credentials).toBe("omit");
    expect(calls[1].init.body).toBe(JSON.stringify({ url: "https://example.test/m.json" }));
  });

  it("returns parsed JSON; an unreadable 2xx body is an unknown error", async () => {
    const { fetch } = scriptedFetch(json(200, { data: [], total: 0 }), text(200, "not json"));
    const client = new ControlApiClient({ fetch });
    await expect(client.listServices()).resolves.toEqual({ data: [], total: 0 });
    const error = await failure(client.listServices());
    expect(error).toMatchObject({ status: 500, message: "Unknown error", endpoint: "/api/services" });
    expect(error.details).toBeTruthy();
  });

  it("a refused connection is a network error with status 0", async () => {
    const { fetch } = scriptedFetch(new TypeError("Failed to fetch"));
    const error = await failure(new ControlApiClient({ fetch }).getManifest());
    expect(error).toMatchObject({ status: 0, message: "Network error", details: "Failed to connect to the Zorvane service" });
  });

  it("falls back to the versions route when history answers 404", async () => {
    const { fetch, calls } = scriptedFetch(json(404, { error: "nope" }), json(200, { data: [1], total: 1 }));
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await expect(new ControlApiClient({ fetch }).listManifestVersions()).resolves.toEqual({ data: [1], total: 1 });
    expect(calls.map((c) => c.url)).toEqual([
      "http://localhost:7333/api/manifest/history",
      "http://localhost:7333/api/manifest/versions",
    ]);
  });
});

describe("ControlApiClient time-outs and retries", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("a request still unanswered after 10 s is a 408", async () => {
    const { fetch } = scriptedFetch("hang");
    const pending = failure(new ControlApiClient({ fetch }).getManifest());
    await vi.advanceTimersByTimeAsync(9_999);
    let settled = false;
    void pending.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const error = await pending;
    expect(error).toMatchObject({ status: 408, message: "Request timeout", details: "The request took too long to complete" });
  });

  it("the status read tries 10 times 500 ms apart and raises the last failure", async () => {
    const { fetch, calls } = scriptedFetch(json(503, {}));
    const pending = failure(new ControlApiClient({ fetch }).getOrchestratorStatus());
    await vi.advanceTimersByTimeAsync(4_499);
    expect(calls).toHaveLength(9);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(10);
    const error = await pending;
    expect(error.message).toBe("Service unavailable");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls).toHaveLength(10);
  });

  it("the status read succeeds on a later try; other reads are not retried", async () => {
    const { fetch, calls } = scriptedFetch(new TypeError("Failed to fetch"), new TypeError("Failed to fetch"), json(200, { status: "running" }));
    const client = new ControlApiClient({ fetch });
    const pending = client.getOrchestratorStatus();
    await vi.advanceTimersByTimeAsync(1_000);
    await expect(pending).resolves.toEqual({ status: "running" });
    expect(calls).toHaveLength(3);

    const once = scriptedFetch(json(500, {}));
    const error = await failure(new ControlApiClient({ fetch: once.fetch }).listServices());
    expect(error.status).toBe(500);
    expect(once.calls).toHaveLength(1);
  });
});
