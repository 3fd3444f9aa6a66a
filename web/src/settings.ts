// Settings shared by the pages. The default manifest is the one the first-run
// rule applies and the settings page offers.
export const DEFAULT_MANIFEST_URL = "https://downloads.zorvane.app/zorvane/manifests/velmarik.json";

// The settings page's field of the manifest URL: a page that sends the user
// there to name another manifest asks for the focus on it with this name
// (in the navigation's state, `focus`).
export const MANIFEST_URL_FIELD = "manifest-url";

// The account service the sign-in flow talks to, unless the user names another.
export const DEFAULT_ACCOUNT_API_URL = "https://accounts.zorvane.app";

declare const __SYNC_ENCRYPTION_KEY__: string;

// The encryption key written for the sync service (fixed by the build). It is
// never shown: the JSON views mask it even when their secrets are revealed.
export const SYNC_ENCRYPTION_KEY: string = __SYNC_ENCRYPTION_KEY__;
