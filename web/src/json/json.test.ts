import { describe, expect, it } from "vitest";
import { filterJson } from "./filter";
import { isSecretName, MASK, maskNeverShown, maskSecrets } from "./mask";
import { SYNC_ENCRYPTION_KEY } from "../settings";

const manifest = {
  version: "3",
  services: {
    web: { name: "web", label: "Web UI", port: 8080, env: { MODE: "web-prod" } },
    api: { name: "api", label: "API", port: 9000, depends: ["web"] },
  },
};

describe("JSON filter", () => {
  it.each([
    ["an empty term keeps everything", manifest, "", manifest],
    ["a service's name keeps services and only its matching members", manifest, "web",
      { services: { web: { name: "web", label: "Web UI", env: { MODE: "web-prod" } }, api: { depends: ["web"] } } }],
    ["keys and values match case-insensitively", manifest, "LABEL", { services: { web: { label: "Web UI" }, api: { label: "API" } } }],
    ["a matching key with a primitive value is kept", manifest, "version", { version: "3" }],
    ["numbers match by their JSON text", manifest, "808", { services: { web: { port: 8080 } } }],
    ["nothing left shows an empty object", manifest, "zzz", {}],
    ["an array keeps its matching items", [{ a: "x" }, { a: "y" }, "xy"], "x", [{ a: "x" }, "xy"]],
    ["an array with nothing left shows an empty object", [1, 2], "9", {}],
    ["a matching key whose value has nothing matching inside keeps it whole", { abc: { q: 1 }, l: [1], z: "abc" }, "abc", { abc: { q: 1 }, z: "abc" }],
    ["an entry kept for its text whose members match nothing is dropped", { x: { y: { q: "zz" } }, w: { abc: 1 } }, "abc", { w: { abc: 1 } }],
    ["a primitive document is shown unchanged", "plain", "x", "plain"],
  ])("%s", (_, data, term, expected) => {
    expect(filterJson(data, term)).toEqual(expected);
  });
});

describe("secret masking", () => {
  it.each([
    ["SYNC_KEY", true], ["ENC_SALT", true], ["enc_mode", true], ["API_KEY", true], ["apiKey", true],
    ["GITHUB_TOKEN", true], ["DB_PASSWORD", true], ["CLIENT_SECRET", true], ["AWS_CREDENTIALS", true], ["PGPASS", true],
    ["SYNC_ORGANIZATION", false], ["SYNC_INSTANCE_ID", false], ["PORT", false], ["KEYBOARD", false], ["HOME", false],
  ])("%s looks secret: %s", (name, secret) => {
    expect(isSecretName(name)).toBe(secret);
  });

  it("masks secret env members at any depth and leaves everything else", () => {
    const overrides = { syncd: { env: { SYNC_KEY: "sk-1", SYNC_ORGANIZATION: "org", ENC_KEY: "e" }, args: ["--key", "x"] } };
    expect(maskSecrets(overrides)).toEqual({
      syncd: { env: { SYNC_KEY: MASK, SYNC_ORGANIZATION: "org", ENC_KEY: MASK }, args: ["--key", "x"] },
    });
    expect(overrides.syncd.env.SYNC_KEY).toBe("sk-1");
  });

  it("masks what was rendered from the transient secret, wherever the secret text occurs", () => {
    const secret = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
    const instance = {
      name: "api",
      env: { SESSION: secret, AUTH_HEADER: `Bearer ${secret}`, MODE: "prod" },
      args: ["--session", secret, "--verbose"],
      runtime_config: { nested: { s: secret } },
    };
    const fromManifest = {
      env: { SESSION: "{{ HostTransientSecret }}", MODE: "prod" },
      args: ["--session", "--other"],
    };
    const fromOverride = { env: { AUTH_HEADER: "Bearer {{HostTransientSecret}}" } };
    expect(maskSecrets(instance, { templates: [fromManifest, fromOverride] })).toEqual({
      name: "api",
      env: { SESSION: MASK, AUTH_HEADER: MASK, MODE: "prod" },
      args: ["--session", MASK, "--verbose"],
      runtime_config: { nested: { s: MASK } },
    });
  });

  it("masks the sync encryption key wherever it occurs, under any name and inside other text", () => {
    const k = SYNC_ENCRYPTION_KEY;
    const value = { env: { SYNCD_SETTING: k, LINE: `key=${k};` }, args: ["--k", k], [k]: 1, n: 3, note: "plain" };
    expect(maskNeverShown(value)).toEqual({ env: { SYNCD_SETTING: MASK, LINE: `key=${MASK};` }, args: ["--k", MASK], [MASK]: 1, n: 3, note: "plain" });
    expect(maskNeverShown(`started with ${k}`)).toBe(`started with ${MASK}`);
  });
});
