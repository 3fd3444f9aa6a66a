// The first-run rule of this page load, on the shared store, with toasts.
import { toast } from "sonner";
import { DEFAULT_MANIFEST_URL } from "../settings";
import { appStore } from "./AppStore";
import { createFirstRunRule } from "./firstRun";

export const firstRunRule = createFirstRunRule(appStore, DEFAULT_MANIFEST_URL, {
  success: (message) => toast.success(message),
  error: (message) => toast.error(message),
});
