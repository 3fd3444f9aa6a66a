// The first-run rule: on a connected API that has no stored manifest, apply
// the default manifest and start the orchestrator, once per page load.
import type { StoreApi } from "zustand/vanilla";
import { failureText } from "../api/ApiError";
import type { AppStore } from "./AppStore";

export interface FirstRunNotices {
  success(message: string): void;
  error(message: string): void;
}

export interface FirstRunRule {
  // Runs the rule when its condition holds; resolves when the run has ended
  // (or at once when it did not run).
  maybeRun(): Promise<void>;
  // Lets the rule run again (the retry buttons clear it before reloading).
  clear(): void;
  hasRun(): boolean;
}

export function createFirstRunRule(store: StoreApi<AppStore>, defaultUrl: string, notices: FirstRunNotices): FirstRunRule {
  let ran = false;
  return {
    async maybeRun() {
      const s = store.getState();
      // Only a finished manifest read that found none counts as "no manifest":
      // the connection can be up before the initial read has ended, and a
      // manifest that exists must never be replaced by the default one.
      if (ran || s.connectionState !== "connected" || s.manifest !== null || s.manifestRead !== "absent") return;
      ran = true;
      console.log("Auto-initializing with default manifest...");
      try {
        await store.getState().setManifestFromUrl(defaultUrl);
        await store.getState().startOrchestrator();
        notices.success("Zorvane initialized");
      } catch (error) {
        console.error("Auto-initialization failed:", error);
        // Kept for the first-run screen, which says what failed and leads to
        // the settings instead of waiting for ever.
        const manifestApplied = store.getState().manifest !== null;
        store.setState({
          firstRunFailure: manifestApplied
            ? { step: "start", url: defaultUrl, error: failureText(error) }
            : { step: "manifest", url: defaultUrl, error: failureText(error) },
        });
        notices.error("Failed to initialize. You can change manifest URL in Settings.");
      }
    },
    clear() {
      ran = false;
      store.setState({ firstRunFailure: null });
    },
    hasRun: () => ran,
  };
}
