// The manifest: the newest stored one and how its latest read ended, the
// ways to apply one (URL, file, JSON text, refresh from its source), the
// history and the resolved form (read by no page), and the first run's
// failure, which the first-run rule (firstRun.ts) records here.
import type { Manifest } from "../api/types";
import { isNotFound, selectLoading } from "./loader";
import type { SliceCreator } from "./slice";

// How the latest manifest read ended: not finished yet, a manifest was found,
// the API has none stored (404), or the read failed otherwise.
export type ManifestRead = "pending" | "found" | "absent" | "failed";

// The first run's failure: which step failed (applying the default manifest
// from its URL, or starting the orchestrator after it), the URL and the text
// of the error.
export interface FirstRunFailure {
  step: "manifest" | "start";
  url: string;
  error: string;
}

export interface ManifestFields {
  manifest: Manifest | null;
  manifestRead: ManifestRead;
  firstRunFailure: FirstRunFailure | null;
  resolvedManifest: Manifest | null;
  manifestVersions: Manifest[];
}

export interface ManifestActions {
  fetchManifest(): Promise<void>;
  fetchResolvedManifest(): Promise<void>;
  fetchManifestVersions(): Promise<void>;
  setManifestFromUrl(url: string): Promise<void>;
  setManifestFromFile(path: string): Promise<void>;
  setManifestFromJson(text: string): Promise<void>;
  refreshManifest(): Promise<void>;
  // Applies the history entry whose member `sequence` is the given one.
  applyManifestVersion(sequence: number): Promise<void>;
}

export type ManifestSlice = ManifestFields & ManifestActions;

export const initialManifestState = (): ManifestFields => ({
  manifest: null,
  manifestRead: "pending",
  firstRunFailure: null,
  resolvedManifest: null,
  manifestVersions: [],
});

export const selectManifestLoading = selectLoading("manifest");

export const createManifestSlice: SliceCreator<ManifestSlice> = (set, get, { client, requests }) => {
  const services = () => get().fetchServices(true);
  const found = (manifest: Manifest) => ({ manifest, manifestRead: "found" as const });
  // Every way to apply a manifest keeps the applied one and reads the
  // services again.
  const apply = (key: "manifestUpdate" | "manifestRefresh", failureText: string, call: () => Promise<Manifest>) =>
    requests.act({ key, failureText, call, store: found, refetches: [services] }).then(() => {});

  return {
    ...initialManifestState(),

    async fetchManifest() {
      await requests.load({
        key: "manifest",
        failureText: "Failed to fetch manifest:",
        read: () => client.getManifest(),
        held: (s) => s.manifest,
        store: found,
        failed: (failure) => set({ manifestRead: isNotFound(failure) ? "absent" : "failed" }),
      });
    },

    async fetchResolvedManifest() {
      await requests.load({
        key: "resolvedManifest",
        failureText: "Failed to fetch resolved manifest:",
        read: () => client.getResolvedManifest(),
        held: (s) => s.resolvedManifest,
        store: (resolvedManifest) => ({ resolvedManifest }),
      });
    },

    async fetchManifestVersions() {
      await requests.load({
        key: "manifestVersions",
        failureText: "Failed to fetch manifest versions:",
        read: async () => (await client.listManifestVersions()).data,
        held: (s) => s.manifestVersions,
        store: (manifestVersions) => ({ manifestVersions }),
      });
    },

    setManifestFromUrl: (url) => apply("manifestUpdate", "Failed to set manifest from URL:", () => client.setManifestFromUrl(url)),
    setManifestFromFile: (path) => apply("manifestUpdate", "Failed to set manifest from file:", () => client.setManifestFromFile(path)),
    setManifestFromJson: (text) => apply("manifestUpdate", "Failed to set manifest from JSON:", () => client.setManifest(text)),
    refreshManifest: () => apply("manifestRefresh", "Failed to refresh manifest:", () => client.refreshManifest()),

    async applyManifestVersion(sequence) {
      const entry = get().manifestVersions.find((v) => v.sequence === sequence);
      try {
        if (!entry) throw new Error("Version not found");
        await get().setManifestFromJson(JSON.stringify(entry.manifest));
      } catch (failure) {
        console.error("Failed to apply manifest version:", failure);
        throw failure;
      }
    },
  };
};
