// Settings fixed when the interface is built. The sync service's encryption
// key is written into every sync configuration; a build may supply its own
// through ZORVANE_SYNC_ENCRYPTION_KEY_FILE (a file holding the key, so the
// key itself never appears on a command line or in a build log).
export const DEFAULT_SYNC_ENCRYPTION_KEY =
  "1::1::292CCEC572F35E3E8C0454E094562A4135EC27288295EC5FF4914048BEF3E631::8B4EE290F064130A81B207C2ACF4078A";

const KEY_FORM = /^1::1::[0-9A-F]{64}::[0-9A-F]{32}$/;

export function isSyncEncryptionKey(text: string): boolean {
  return KEY_FORM.test(text);
}

// The key of this build: the file's content (surrounding blanks dropped) when
// the variable names a file, else the default. A key of the wrong form stops
// the build; the message names the file, never its content.
export function syncEncryptionKeyFrom(env: Record<string, string | undefined>, readFile: (path: string) => string): string {
  const path = env.ZORVANE_SYNC_ENCRYPTION_KEY_FILE;
  if (!path) return DEFAULT_SYNC_ENCRYPTION_KEY;
  let text: string;
  try {
    text = readFile(path);
  } catch {
    throw new Error(`Cannot read the sync encryption key file ${path}`);
  }
  const key = text.trim();
  if (!isSyncEncryptionKey(key)) {
    throw new Error(
      `The sync encryption key in ${path} is not of the form "1::1::" + 64 upper-case hexadecimal digits + "::" + 32 upper-case hexadecimal digits`,
    );
  }
  return key;
}
