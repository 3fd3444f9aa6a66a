// Settings shared by the pages. The default manifest is the one the first-run
// rule applies and the settings page offers.
export const DEFAULT_MANIFEST_URL = "https://downloads.zorvane.app/zorvane/manifests/velmarik.json";
