// The calls of the remote account service made by the sync set-up: sign-in,
// the account's organizations, and the creation of a sync client. Every
// request goes to the API server's text followed directly by the path.
export interface AccountUser {
  id: string;
  email?: string;
  name?: string;
}

export interface SignIn {
  user: AccountUser;
  token: string;
}

export interface Organization {
  id: string;
  name: string;
  type?: string;
  description?: string;
  picUrl?: string;
}

export interface SyncClient {
  id: string;
  organization: string;
}

type Fetch = typeof fetch;

// Credentials (the password, then the session token) travel only over
// https, or over http to this machine. Anything else is refused before a
// request is made.
export function credentialsMayGoTo(base: string): boolean {
  let url: URL;
  try {
    url = new URL(base);
  } catch {
    return false;
  }
  if (url.protocol === "https:") return true;
  if (url.protocol !== "http:") return false;
  const host = url.hostname;
  return host === "localhost" || host.endsWith(".localhost") || host === "[::1]" || /^127(\.\d{1,3}){3}$/.test(host);
}

export const INSECURE_API_SERVER =
  "The API server must be an https:// address (http:// only for this machine); nothing was sent";

function checkBase(base: string): void {
  if (!credentialsMayGoTo(base)) throw new Error(INSECURE_API_SERVER);
}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);

// The failure text of an error answer: the JSON body's `message`, else its
// `error`, else the fallback; a body that is no JSON gives the status text.
async function failureText(response: Response, fallback: string): Promise<string> {
  const text = await response.text().catch(() => "");
  try {
    const body: unknown = JSON.parse(text);
    if (isObject(body)) {
      if (typeof body.message === "string" && body.message) return body.message;
      if (typeof body.error === "string" && body.error) return body.error;
    }
    return fallback;
  } catch {
    return response.statusText || fallback;
  }
}

export async function signInWithEmail(base: string, email: string, password: string, fetchImpl: Fetch = fetch): Promise<SignIn> {
  checkBase(base);
  const response = await fetchImpl(`${base}/auth/sign-in/email`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json" },
    credentials: "omit",
    body: JSON.stringify({ email, password }),
  });
  if (!response.ok) throw new Error(await failureText(response, "Authentication failed"));
  const body: unknown = await response.json();
  const user = isObject(body) ? body.user : undefined;
  if (!isObject(user) || user.id === undefined || user.id === null || user.id === "") throw new Error("Invalid authentication response");
  const token = isObject(body) ? body.token : undefined;
  if (typeof token !== "string" || token === "") throw new Error("Authentication token not received");
  return { user: { ...user, id: String(user.id) } as AccountUser, token };
}

export async function fetchOrganizations(base: string, userId: string, token: string, fetchImpl: Fetch = fetch): Promise<Organization[]> {
  checkBase(base);
  const response = await fetchImpl(`${base}/organization-members?uid=${encodeURIComponent(userId)}&$expand=organization`, {
    method: "GET",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
    credentials: "omit",
  });
  if (!response.ok) {
    await response.text().catch(() => "");
    throw new Error(`Failed to fetch organizations: ${response.statusText}`);
  }
  const body: unknown = await response.json();
  const members = isObject(body) && Array.isArray(body.data) ? body.data : [];
  return members.filter((m) => isObject(m) && isObject(m.organization)).map((m) => (m as { organization: Organization }).organization);
}

export async function createSyncClient(base: string, organizationId: string, token: string, fetchImpl: Fetch = fetch): Promise<SyncClient> {
  checkBase(base);
  const response = await fetchImpl(`${base}/system-velmariks`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
    credentials: "omit",
    body: JSON.stringify({ organization: organizationId }),
  });
  if (!response.ok) throw new Error(await failureText(response, "Failed to create velmarik client"));
  const body: unknown = await response.json();
  if (!isObject(body) || !body.id || !body.organization) throw new Error("Invalid velmarik client response");
  return { id: String(body.id), organization: String(body.organization) };
}
