import { describe, expect, it, vi } from "vitest";
import { createSyncClient, credentialsMayGoTo, fetchOrganizations, INSECURE_API_SERVER, signInWithEmail } from "./account";

// A fetch that answers once and records what was asked.
function answering(response: Response) {
  const calls: { url: string; init: RequestInit }[] = [];
  const fn = vi.fn(async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return response;
  });
  return { fetch: fn as unknown as typeof fetch, calls };
}

const json = (status: number, body: unknown, statusText = "") =>
  new Response(JSON.stringify(body), { status, statusText, headers: { "content-type": "application/json" } });
const html = (status: number, statusText: string) => new Response("<html><body>nope</body></html>", { status, statusText });

async function failureOf(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (error) {
    return (error as Error).message;
  }
  throw new Error("the call succeeded");
}

describe("where credentials may go", () => {
  it.each([
    ["https://accounts.example.com", true],
    ["https://10.0.0.5:8443/base", true],
    ["http://127.0.0.1:4100", true],
    ["http://127.8.9.10", true],
    ["http://localhost:4100", true],
    ["http://accounts.localhost", true],
    ["http://[::1]:4100", true],
    ["http://accounts.example.com", false],
    ["http://192.168.1.20:4100", false],
    ["http://127.0.0.1.example.com", false],
    ["http://localhost.example.com", false],
    ["ftp://accounts.example.com", false],
    ["accounts.example.com", false],
    ["", false],
  ])("%s → %s", (base, allowed) => {
    expect(credentialsMayGoTo(base)).toBe(allowed);
  });

  it.each([
    ["sign-in", (f: typeof fetch) => signInWithEmail("http://accounts.example.com", "a@b.io", "pw", f)],
    ["organizations", (f: typeof fetch) => fetchOrganizations("http://accounts.example.com", "u1", "tok", f)],
    ["sync client", (f: typeof fetch) => createSyncClient("http://accounts.example.com", "o1", "tok", f)],
  ])("the %s call refuses a plain-http remote address before sending anything", async (_, call) => {
    const f = answering(json(200, {}));
    expect(await failureOf(call(f.fetch))).toBe(INSECURE_API_SERVER);
    expect(f.calls).toHaveLength(0);
  });
});

describe("signing in", () => {
  it("posts the e-mail and password as JSON and keeps the user and token", async () => {
    const f = answering(json(200, { user: { id: 7, email: "a@b.io", name: "A" }, token: "tok-1" }));
    const answer = await signInWithEmail("http://127.0.0.1:4100", "a@b.io", "pw", f.fetch);
    expect(answer).toEqual({ user: { id: "7", email: "a@b.io", name: "A" }, token: "tok-1" });
    expect(f.calls[0].url).toBe("http://127.0.0.1:4100/auth/sign-in/email");
    expect(f.calls[0].init.method).toBe("POST");
    expect(f.calls[0].init.headers).toEqual({ "Content-Type": "application/json", Accept: "application/json" });
    expect(JSON.parse(f.calls[0].init.body as string)).toEqual({ email: "a@b.io", password: "pw" });
  });

  it.each([
    ["the body's message", json(401, { message: "Invalid email or password", error: "x" }), "Invalid email or password"],
    ["else its error", json(400, { error: "Account locked" }), "Account locked"],
    ["else the fixed text", json(500, { code: 1 }), "Authentication failed"],
    ["an HTML page gives the status text", html(401, "Unauthorized"), "Unauthorized"],
    ["an HTML page without a status text", html(502, ""), "Authentication failed"],
    ["a success without user", json(200, { token: "t" }), "Invalid authentication response"],
    ["a success without user id", json(200, { user: { email: "a@b.io" }, token: "t" }), "Invalid authentication response"],
    ["a success without token", json(200, { user: { id: "u1" } }), "Authentication token not received"],
  ])("fails with %s", async (_, response, message) => {
    expect(await failureOf(signInWithEmail("https://a.example.com", "a@b.io", "pw", answering(response).fetch))).toBe(message);
  });
});

describe("the account's organizations", () => {
  it("asks with the encoded user id and the token, keeping only expanded organizations in order", async () => {
    const f = answering(json(200, { data: [{ organization: { id: "o2", name: "Two" } }, { organization: "o3" }, { organization: null }, {}, { organization: { id: "o1", name: "One" } }] }));
    const list = await fetchOrganizations("https://a.example.com", "u 1/2", "tok", f.fetch);
    expect(list).toEqual([{ id: "o2", name: "Two" }, { id: "o1", name: "One" }]);
    expect(f.calls[0].url).toBe("https://a.example.com/organization-members?uid=u%201%2F2&$expand=organization");
    expect(f.calls[0].init.headers).toEqual({ "Content-Type": "application/json", Authorization: "Bearer tok" });
  });

  it("a failed read names its status text", async () => {
    expect(await failureOf(fetchOrganizations("https://a.example.com", "u1", "tok", answering(json(403, { message: "no" }, "Forbidden")).fetch))).toBe(
      "Failed to fetch organizations: Forbidden",
    );
  });
});

describe("creating the sync client", () => {
  it("posts the organization with the token", async () => {
    const f = answering(json(201, { id: "c1", organization: "o1", extra: 1 }));
    expect(await createSyncClient("https://a.example.com", "o1", "tok", f.fetch)).toEqual({ id: "c1", organization: "o1" });
    expect(f.calls[0].url).toBe("https://a.example.com/system-velmariks");
    expect(f.calls[0].init.headers).toEqual({ "Content-Type": "application/json", Authorization: "Bearer tok" });
    expect(JSON.parse(f.calls[0].init.body as string)).toEqual({ organization: "o1" });
  });

  it.each([
    [json(403, { error: "Quota reached" }), "Quota reached"],
    [json(500, {}), "Failed to create velmarik client"],
    [html(503, "Service Unavailable"), "Service Unavailable"],
    [json(200, { id: "c1" }), "Invalid velmarik client response"],
    [json(200, { organization: "o1" }), "Invalid velmarik client response"],
  ])("fails with %s", async (response, message) => {
    expect(await failureOf(createSyncClient("https://a.example.com", "o1", "tok", answering(response).fetch))).toBe(message);
  });
});
