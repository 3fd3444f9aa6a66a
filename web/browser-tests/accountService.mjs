// A loopback stand-in of the remote account service of the sync set-up, with
// scenario switches per call and a log of every request (method, path,
// query, the headers the set-up sends, body text).
import { createServer } from "node:http";
import { readBody } from "./harness.mjs";

const CORS = {
  "access-control-allow-origin": "*",
  "access-control-allow-methods": "GET, POST, OPTIONS",
  "access-control-allow-headers": "content-type, accept, authorization",
};

export const TOKEN = "tok-7f3a9c";
export const USER = { id: "user 1/a", email: "user@x.io", name: "Test User" };

export const ORGANIZATIONS = [
  { id: "org-a", name: "Acme Clinic", type: "clinic", description: "Main clinic in the city centre" },
  { id: "org-b", name: "Beta Labs", type: "laboratory" },
  { id: "org-c", name: "Gamma Group", type: "partner", description: "Partners" },
];

// What each scenario answers: [status, body, content type, status text].
const SIGN_IN = {
  ok: [200, { user: USER, token: TOKEN }],
  message: [401, { message: "Invalid email or password", error: "UNAUTHORIZED" }],
  "error-only": [400, { error: "Account locked" }],
  html: [401, "<!doctype html><html><body><h1>401</h1></body></html>", "text/html", "Unauthorized"],
  "no-token": [200, { user: USER }],
};

const MEMBERS = {
  one: [200, { data: [{ organization: ORGANIZATIONS[0] }] }],
  several: [200, { data: [{ organization: ORGANIZATIONS[0] }, { organization: "org-x" }, { organization: ORGANIZATIONS[1] }, { organization: null }, { organization: ORGANIZATIONS[2] }] }],
  none: [200, { data: [{ organization: "org-x" }, { organization: null }] }],
  fail: [500, { message: "boom" }, "application/json", "Internal Server Error"],
};

export class AccountServiceStub {
  constructor() {
    this.log = [];
    this.port = 0;
    this.reset();
  }

  reset() {
    this.log.length = 0;
    this.scenario = { signIn: "ok", organizations: "several", client: "ok" };
    this.created = 0;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  requests(route) {
    return this.log.filter((r) => `${r.method} ${r.path}` === route);
  }

  answer(path, body, authorized) {
    if (path === "/auth/sign-in/email") return SIGN_IN[this.scenario.signIn];
    if (!authorized) return [401, { message: "Missing or bad token" }];
    if (path === "/organization-members") return MEMBERS[this.scenario.organizations];
    if (path === "/system-velmariks") {
      if (this.scenario.client === "fail") return [403, { message: "Client limit reached" }];
      this.created++;
      const { organization } = JSON.parse(body);
      return [201, { id: `client-${this.created}`, organization: `${organization}-slug` }];
    }
    return [404, { message: "not found" }];
  }

  async start() {
    this.server = createServer(async (req, res) => {
      const [path, query = ""] = req.url.split("?");
      const body = await readBody(req);
      const { authorization, accept } = req.headers;
      this.log.push({ method: req.method, path, query, body, headers: { authorization, accept, "content-type": req.headers["content-type"] } });
      if (req.method === "OPTIONS") {
        res.writeHead(204, CORS).end();
        return;
      }
      const [status, answer, type = "application/json", text] = this.answer(path, body, authorization === `Bearer ${TOKEN}`);
      const payload = typeof answer === "string" ? answer : JSON.stringify(answer);
      if (text) res.writeHead(status, text, { ...CORS, "content-type": type }).end(payload);
      else res.writeHead(status, { ...CORS, "content-type": type }).end(payload);
    });
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.port = this.server.address().port;
  }

  async stop() {
    await new Promise((resolve) => this.server?.close(resolve));
  }
}
