import { describe, expect, it } from "vitest";
import { deriveSyncServer, generateInstanceId, mergeSyncOverrides, syncOverride, validateSignIn } from "./setup";

describe("deriving the sync server", () => {
  it.each([
    ["two labels get sync. before the host", "https://example.com", "https://sync.example.com"],
    ["an explicit port is kept", "https://example.com:8443", "https://sync.example.com:8443"],
    ["the first of three labels is replaced", "https://api.example.com", "https://sync.example.com"],
    ["four labels drop only the first", "http://a.b.example.co:81", "http://sync.b.example.co:81"],
    ["path, query and fragment are dropped", "https://api.example.com/v1?x=1#top", "https://sync.example.com"],
    ["a bare host name is taken unchanged", "http://accounts:3000/", "http://accounts:3000/"],
    ["text that is no URL is taken unchanged", "api.example.com", "api.example.com"],
    ["an empty field stays empty", "", ""],
    ["an IPv4 literal is taken unchanged", "http://127.0.0.1:4100", "http://127.0.0.1:4100"],
    ["an IPv4 literal of the LAN is taken unchanged", "https://192.168.1.20/x", "https://192.168.1.20/x"],
    ["an IPv6 literal is taken unchanged", "http://[::1]:4100", "http://[::1]:4100"],
    ["localhost is taken unchanged", "http://localhost:4100", "http://localhost:4100"],
    ["a name under localhost is taken unchanged", "http://accounts.localhost:4100", "http://accounts.localhost:4100"],
  ])("%s", (_, apiServer, expected) => {
    expect(deriveSyncServer(apiServer)).toBe(expected);
  });
});

describe("validating the sign-in form", () => {
  it.each([
    ["", "pw", { email: "Email is required" }],
    ["   ", "pw", { email: "Email is required" }],
    [" user@x.io", "pw", { email: "Please enter a valid email address" }],
    ["user@x.io ", "pw", { email: "Please enter a valid email address" }],
    ["user@x", "pw", { email: "Please enter a valid email address" }],
    ["us er@x.io", "pw", { email: "Please enter a valid email address" }],
    ["user@@x.io", "pw", { email: "Please enter a valid email address" }],
    ["user@x.io", "", { password: "Password is required" }],
    ["", "", { email: "Email is required", password: "Password is required" }],
    ["user@x.io", " ", {}],
    ["first.last@mail.x.io", "pw", {}],
  ])("%j / %j", (email, password, expected) => {
    expect(validateSignIn(email, password)).toEqual(expected);
  });
});

describe("the instance id", () => {
  it("takes the low 6 bits of each random byte as an index into the URL-safe alphabet", () => {
    const bytes = [0, 25, 26, 51, 52, 61, 62, 63, 64, 255, 128 + 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0];
    const id = generateInstanceId((b) => (b.set(bytes), b));
    expect(id).toBe("AZaz09_-A-BAAAAAAAAAA");
  });

  it("is 21 URL-safe characters and new at every call", () => {
    const ids = new Set(Array.from({ length: 50 }, () => generateInstanceId()));
    expect(ids.size).toBe(50);
    for (const id of ids) expect(id).toMatch(/^[A-Za-z0-9_-]{21}$/);
  });
});

describe("the overrides of the sync set-up", () => {
  const entry = syncOverride({ clientId: "c-1", organization: "org-1", syncServer: "https://sync.x.io", instanceId: "I".repeat(21), encryptionKey: "K" });

  it("carry the client, organization, server, instance id and five equal encryption entries", () => {
    expect(entry).toEqual({
      env: {
        SYNC_KEY: "c-1",
        SYNC_ORGANIZATION: "org-1",
        SYNC_REMOTE_URI: "https://sync.x.io",
        SYNC_INSTANCE_ID: "I".repeat(21),
        ENC_BILLING_INVOICES: "K",
        ENC_BILLING_ITEMS: "K",
        ENC_BILLING_PAYMENTS: "K",
        ENC_MEDICAL_RECORDS: "K",
        ENC_PERSONAL_DETAILS: "K",
      },
      env_merge_strategy: "merge",
      args: [],
      args_merge_strategy: "merge",
    });
  });

  it.each([
    ["nothing stored", null, { syncd: entry }],
    ["other services' overrides are kept", { api: { env: { A: "1" } }, web: { args: ["-v"] } }, { api: { env: { A: "1" } }, web: { args: ["-v"] }, syncd: entry }],
    ["the sync service's old entry is replaced whole", { syncd: { env: { SYNC_KEY: "old", EXTRA: "x" } }, api: {} }, { syncd: entry, api: {} }],
  ])("%s", (_, stored, expected) => {
    expect(mergeSyncOverrides(stored, entry)).toEqual(expected);
  });
});
