import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { DEFAULT_SYNC_ENCRYPTION_KEY, isSyncEncryptionKey, syncEncryptionKeyFrom } from "./buildSettings";
import { SYNC_ENCRYPTION_KEY } from "./settings";

const KEY = `1::1::${"AB".repeat(32)}::${"0F".repeat(16)}`;
const files = (content: Record<string, string>) => (path: string) => {
  if (!(path in content)) throw new Error("ENOENT");
  return content[path];
};

describe("the sync encryption key of the build", () => {
  it("defaults to a key of the required form, 104 characters long", () => {
    expect(isSyncEncryptionKey(DEFAULT_SYNC_ENCRYPTION_KEY)).toBe(true);
    expect(DEFAULT_SYNC_ENCRYPTION_KEY).toHaveLength(104);
    expect(syncEncryptionKeyFrom({}, files({}))).toBe(DEFAULT_SYNC_ENCRYPTION_KEY);
    // The interface under test carries the key of its build setting.
    expect(SYNC_ENCRYPTION_KEY).toBe(syncEncryptionKeyFrom(process.env, (path) => readFileSync(path, "utf8")));
  });

  it("is read from the named file, surrounding blanks dropped", () => {
    expect(syncEncryptionKeyFrom({ ZORVANE_SYNC_ENCRYPTION_KEY_FILE: "/k" }, files({ "/k": `\n ${KEY}\n` }))).toBe(KEY);
  });

  it.each([
    ["lower-case digits", KEY.toLowerCase()],
    ["a short first part", `1::1::${"A".repeat(63)}::${"0".repeat(32)}`],
    ["another prefix", KEY.replace("1::1::", "2::1::")],
    ["an empty file", ""],
  ])("refuses %s without showing the file's content", (_, content) => {
    let message = "";
    try {
      syncEncryptionKeyFrom({ ZORVANE_SYNC_ENCRYPTION_KEY_FILE: "/k" }, files({ "/k": content }));
    } catch (error) {
      message = (error as Error).message;
    }
    expect(message).toMatch(/^The sync encryption key in \/k is not of the form/);
    if (content) expect(message).not.toContain(content.slice(6, 30));
  });

  it("names a file it cannot read", () => {
    expect(() => syncEncryptionKeyFrom({ ZORVANE_SYNC_ENCRYPTION_KEY_FILE: "/missing" }, files({}))).toThrow(
      "Cannot read the sync encryption key file /missing",
    );
  });
});
