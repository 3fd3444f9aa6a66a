// Every answer of the real agent checked against its own OpenAPI document.
//
// The agent (ZORVANE_AGENT) runs on a free loopback port with temporary data
// and cache directories; a loopback server here serves the archives of a
// binary and a static service (tests/fixtures/controller) and a manifest.
// Every documented operation is driven with valid and invalid inputs, and
// each answer must be one the document lists for that operation: its status,
// its content type, and its body valid under the schema named there (JSON
// Schema 2020-12, the component schemas compiled in strict mode). Nothing is
// fetched from outside this machine.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

const agentPath = process.env.ZORVANE_AGENT;
assert.ok(agentPath, "ZORVANE_AGENT names the agent executable");
const fixtures = new URL("../../tests/fixtures/controller/", import.meta.url);

const dir = mkdtempSync(join(tmpdir(), "zorvane-openapi-answers-"));
let agent; // the agent's child process
let agentPort;
let files; // the loopback server of archives and manifests
let filesPort;
let document;
let ajv;
const served = new Map(); // path -> body the loopback server answers
const seen = new Map(); // operation id -> statuses answered

// ---- helpers ----------------------------------------------------------------

async function freePort() {
  const server = net.createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

function request(port, method, target, { body, type, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const all = { ...headers };
    if (type !== undefined) all["content-type"] = type;
    if (body !== undefined) all["content-length"] = Buffer.byteLength(body);
    let answered = false; // a server may answer and close before it read the whole body
    const req = http.request({ host: "127.0.0.1", port, method, path: target, headers: all, timeout: 60000 }, (res) => {
      answered = true;
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () =>
        resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }),
      );
      res.on("error", reject);
    });
    req.on("timeout", () => req.destroy(new Error(`${method} ${target}: no answer`)));
    req.on("error", (e) => answered || reject(new Error(`${method} ${target}: ${e.message}`)));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// One exchange on a plain socket: `text` is sent as it stands and the
// answer read until the server closes the connection (or `wait` ms pass,
// after which the socket is closed from here). The first answer is parsed
// (its body by its content-length); `rest` is whatever came after it, which
// holds a second answer when the server read a request smuggled behind the
// first.
function rawExchange(port, text, { wait = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, "127.0.0.1");
    let received = "";
    let closed = false;
    const finish = () => {
      clearTimeout(timer);
      const end = received.indexOf("\r\n\r\n");
      if (end < 0) {
        reject(new Error(`${text.slice(0, 60)}: no answer (${JSON.stringify(received.slice(0, 200))})`));
        return;
      }
      const [statusLine, ...lines] = received.slice(0, end).split("\r\n");
      const headers = {};
      for (const line of lines) {
        const colon = line.indexOf(":");
        headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
      }
      const length = Number(headers["content-length"] ?? 0);
      const after = Buffer.from(received.slice(end + 4), "latin1");
      const body = after.subarray(0, length).toString();
      const rest = after.subarray(length).toString("latin1");
      resolve({ status: Number(statusLine.split(" ")[1]), headers, body, rest, closed });
    };
    const timer = setTimeout(() => socket.destroy(), wait);
    socket.setEncoding("latin1");
    socket.on("data", (chunk) => (received += chunk));
    socket.on("end", () => (closed = true));
    socket.on("close", finish);
    socket.on("error", () => {});
    socket.write(text);
  });
}

// A request that announces a body over the limit: the server answers from
// the head alone, so the body is never sent (a client that went on sending
// would meet the closed connection).
function oversizedRequest(port, method, target, type, length) {
  return rawExchange(
    port,
    `${method} ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: ${type}\r\n` +
      `Content-Length: ${length}\r\n\r\n`,
  );
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, check) {
  for (let i = 0; i < 600; i++) {
    if (await check()) return;
    await sleep(100);
  }
  assert.fail(`${what} did not happen within 60 s`);
}

// The document's operation for a method and a path as sent.
function operationOf(method, path) {
  const bare = path.split("?")[0];
  for (const [template, item] of Object.entries(document.paths)) {
    const pattern = new RegExp(`^${template.replace(/\{[^}]+\}/g, "[^/]+")}$`);
    if (pattern.test(bare) && item[method.toLowerCase()]) return item[method.toLowerCase()];
  }
  return undefined;
}

const validators = new Map();
function validatorOf(schema) {
  const key = JSON.stringify(schema);
  if (!validators.has(key)) {
    const rebased = JSON.parse(key.replaceAll('"#/components/', '"urn:zorvane:openapi#/components/'));
    validators.set(key, ajv.compile(rebased));
  }
  return validators.get(key);
}

// Checks an answer against one response object of the document: its
// content type and body, and the headers it requires.
function checkAnswer(label, answer, response) {
  assert.ok(response, `${label}: the status is documented`);
  for (const [name, header] of Object.entries(response.headers ?? {})) {
    if (header.required) assert.ok(answer.headers[name.toLowerCase()] !== undefined, `${label}: header ${name}`);
  }
  const type = answer.headers["content-type"];
  if (!response.content) {
    assert.equal(answer.body, "", `${label}: no body documented`);
    assert.equal(type, undefined, `${label}: no content type documented`);
    return;
  }
  assert.ok(type, `${label}: a content type`);
  const essence = type.split(";")[0].trim().toLowerCase();
  const media = response.content[essence];
  assert.ok(media, `${label}: content type ${type} is documented (${Object.keys(response.content)})`);
  const value = essence === "application/json" ? JSON.parse(answer.body) : answer.body;
  const validate = validatorOf(media.schema);
  assert.ok(validate(value), `${label}: ${JSON.stringify(validate.errors)}`);
}

// Sends one request and checks the answer against the document's operation
// for the method and path. `options.raw` sends those bytes as they stand
// instead (for what an HTTP client library does not send).
async function call(method, path, options = {}) {
  let answer;
  if (options.raw !== undefined) {
    answer = await rawExchange(agentPort, options.raw, options);
  } else if (options.oversized) {
    answer = await oversizedRequest(agentPort, method, path, options.type, options.oversized);
  } else {
    answer = await request(agentPort, method, path, options);
  }
  const label = `${method} ${path} -> ${answer.status} ${answer.body.slice(0, 300)}`;
  const operation = operationOf(method, path);
  assert.ok(operation, `${method} ${path} is a documented operation`);
  const statuses = seen.get(operation.operationId) ?? new Set();
  statuses.add(answer.status);
  seen.set(operation.operationId, statuses);
  checkAnswer(label, answer, operation.responses[String(answer.status)]);
  return answer;
}

// A request that no operation answers: a path the document does not list
// (404), or a listed one with a method it does not list (405, "Allow" the
// path's methods in the document's order, HEAD after GET), checked against
// the document's shared responses for them.
async function callOutside(method, path) {
  const answer = await request(agentPort, method, path);
  const label = `${method} ${path} -> ${answer.status}`;
  assert.equal(operationOf(method, path), undefined, `${label}: no operation`);
  const item = Object.entries(document.paths).find(([template]) =>
    new RegExp(`^${template.replace(/\{[^}]+\}/g, "[^/]+")}$`).test(path),
  )?.[1];
  if (!item) {
    assert.equal(answer.status, 404, label);
    checkAnswer(label, answer, document.components.responses.NotFound);
    return;
  }
  assert.equal(answer.status, 405, label);
  checkAnswer(label, answer, document.components.responses.MethodNotAllowed);
  const allow = Object.keys(item).flatMap((m) => (m === "get" ? ["GET", "HEAD"] : [m.toUpperCase()]));
  assert.equal(answer.headers.allow, allow.join(","), `${label}: Allow`);
}

const json = (body) => ({ body: JSON.stringify(body), type: "application/json" });

async function serviceState(name) {
  const answer = await request(agentPort, "GET", `/api/services/${name}`);
  return answer.status === 200 ? JSON.parse(answer.body).status?.state : undefined;
}

// ---- the agent and its peers -------------------------------------------------

before(async () => {
  served.set("/echo.tar.gz", readFileSync(new URL("echo-service.tar.gz", fixtures)));
  served.set("/web.zip", readFileSync(new URL("web.zip", fixtures)));
  files = http.createServer((req, res) => {
    const body = served.get(req.url);
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-length": body.length }).end(body);
  });
  files.listen(0, "127.0.0.1");
  await once(files, "listening");
  filesPort = files.address().port;

  agentPort = await freePort();
  const log = openSync(join(dir, "agent.log"), "w");
  const args = ["run", "--api-enabled", "--api-port", String(agentPort)];
  args.push("--data-dir", join(dir, "data"), "--cache-dir", join(dir, "cache"));
  agent = spawn(agentPath, args, { stdio: ["ignore", "ignore", log] });
  closeSync(log);
  for (const signal of ["SIGINT", "SIGTERM"]) {
    process.once(signal, () => {
      agent.kill("SIGTERM");
      process.exit(1);
    });
  }
  process.once("exit", () => agent.exitCode === null && agent.kill("SIGKILL"));
  await waitFor("the agent answering", async () => {
    try {
      return (await request(agentPort, "GET", "/livez")).status === 200;
    } catch {
      return false;
    }
  });
  const own = await request(agentPort, "GET", "/api/openapi.json");
  assert.equal(own.status, 200);
  document = JSON.parse(own.body);
  ajv = new Ajv2020({ strict: true, allErrors: true });
  addFormats(ajv);
  ajv.addKeyword("components");
  ajv.addSchema({ $id: "urn:zorvane:openapi", components: document.components });
});

after(async () => {
  if (agent && agent.exitCode === null) {
    const exited = once(agent, "exit");
    agent.kill("SIGTERM");
    const timer = setTimeout(() => agent.kill("SIGKILL"), 60000);
    await exited;
    clearTimeout(timer);
  }
  files?.close();
  rmSync(dir, { recursive: true, force: true });
});

// ---- the operations ------------------------------------------------------------

test("every answer of every operation is one the document lists", async () => {
  const echoPort = await freePort();
  const webPort = await freePort();
  const closedPort = await freePort();
  const archive = (path) => `http://127.0.0.1:${filesPort}${path}`;
  const services = {
    echo: {
      label: "Echo",
      source: archive("/echo.tar.gz"),
      type: "binary",
      binary: "bin/server",
      port: echoPort,
      args: [String(echoPort)],
      shutdown_timeout: "2s",
      health_check: { method: "tcp", delay: "1h" },
    },
    web: {
      label: "Web",
      source: archive("/web.zip"),
      type: "static",
      port: webPort,
      health_check: { method: "tcp", delay: "1h" },
    },
    broken: {
      label: "Broken",
      source: `http://127.0.0.1:${closedPort}/gone.tar.gz`,
      type: "binary",
      binary: "bin/x",
    },
  };
  const manifest = { version: "answers-1", services };
  served.set("/m.yaml", Buffer.from(`version: answers-url\nservices: ${JSON.stringify(services)}\n`));

  // A body that stops half-way, sent first and checked last: the request
  // time-out covers the body, and its 408 carries the CORS headers like any
  // answer, so that the web view can read it.
  const webView = "zorvane://localhost";
  const stalledBody = call("POST", "/api/manifest", {
    raw:
      `POST /api/manifest HTTP/1.1\r\nHost: 127.0.0.1:${agentPort}\r\nOrigin: ${webView}\r\n` +
      `Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{"version"`,
    wait: 90000,
  });
  stalledBody.catch(() => {}); // awaited at the end

  // A fresh agent: probes, nothing stored yet.
  await call("GET", "/livez");
  await call("GET", "/readyz");
  await call("GET", "/api/manifest");
  await call("GET", "/api/manifest/history");
  await call("POST", "/api/manifest/refresh");
  await call("GET", "/api/services/overrides");
  await call("GET", "/api/services");

  // Manifest bodies: wrong type, broken JSON, a misfit, a refused name, then applied twice.
  await call("POST", "/api/manifest", { body: JSON.stringify(manifest), type: "text/plain" });
  await call("POST", "/api/manifest", { body: "{", type: "application/json" });
  await call("POST", "/api/manifest", json({ version: 1, services: {} }));
  await call("POST", "/api/manifest", json({ version: "x", services: { "a/b": services.web } }));
  assert.equal((await call("POST", "/api/manifest", json(manifest))).status, 201);
  assert.equal((await call("POST", "/api/manifest", json(manifest))).status, 200);
  await call("GET", "/api/manifest");
  await call("GET", "/api/manifest/history");
  const running = async (name) => (await serviceState(name)) === "Running";
  await waitFor("echo and web running", async () => (await running("echo")) && (await running("web")));

  // Services: lists, paging and its refusals, one service, names that are not.
  for (const query of ["", "?limit=1&offset=1", "?offset=9", "?limit=-1", "?limit=x", "?limit=1&limit=2", "?offset="]) {
    await call("GET", `/api/services${query}`);
  }
  for (const name of ["echo", "web", "broken", "ghost", "%FF"]) {
    await call("GET", `/api/services/${name}`);
    await call("POST", `/api/services/${name}/healthcheck`);
    for (const query of ["", "?lines=5", "?lines=0", "?lines=x", "?lines=-1"]) {
      await call("GET", `/api/services/${name}/logs${query}`);
    }
  }
  for (const name of ["echo", "ghost", "%FF", "broken"]) await call("POST", `/api/services/${name}/start`);
  await call("POST", "/api/services/web/stop");
  await call("POST", "/api/services/web/healthcheck");
  await call("GET", "/api/services/web");
  await call("POST", "/api/services/web/start");
  await call("POST", "/api/services/echo/restart");
  for (const name of ["ghost", "%FF", "broken"]) {
    await call("POST", `/api/services/${name}/stop`);
    await call("POST", `/api/services/${name}/restart`);
  }
  await waitFor("echo running again", () => running("echo"));
  await call("GET", "/api/services");

  // The file and URL routes.
  const file = join(dir, "manifest.json");
  writeFileSync(file, JSON.stringify({ ...manifest, version: "answers-file" }));
  mkdirSync(join(dir, "a-directory"));
  await call("POST", "/api/manifest/file", { body: JSON.stringify({ path: file }), type: "text/plain" });
  const paths = ["/a/../b.json", "relative.json", "/dev/zero", join(dir, "a-directory"), join(dir, "missing.json")];
  for (const path of [...paths, file]) {
    await call("POST", "/api/manifest/file", json({ path }));
  }
  await call("POST", "/api/manifest/file", json({}));
  await call("POST", "/api/manifest/refresh");
  await call("POST", "/api/manifest/url", { body: JSON.stringify({ url: archive("/m.json") }), type: "text/plain" });
  for (const url of ["ftp://127.0.0.1/m.json", archive("/missing.json"), archive("/web.zip"), archive("/m.yaml")]) {
    await call("POST", "/api/manifest/url", json({ url }));
  }
  await call("POST", "/api/manifest", json(manifest));

  // Overrides: the plain reader's refusals, then stored, read and cleared.
  await call("POST", "/api/services/overrides", { body: "{}", type: "text/plain" });
  await call("POST", "/api/services/overrides", { body: "{", type: "application/json" });
  await call("POST", "/api/services/overrides", { body: "[1]", type: "application/json" });
  await call("POST", "/api/services/overrides", { type: "application/json", oversized: 10 * 1024 * 1024 + 1 });
  await call("POST", "/api/services/overrides", json({ echo: { env: { MODE: "test" }, env_merge_strategy: "merge" } }));
  await call("GET", "/api/services/overrides");
  await call("DELETE", "/api/services/overrides");
  await call("GET", "/api/services/overrides");

  // The orchestrator: status, resets refused while running, stopped, reset, started again.
  await call("GET", "/api/orchestrator/status");
  for (const what of ["database", "cache", "data"]) await call("POST", `/api/orchestrator/reset_${what}`);
  await call("POST", "/api/orchestrator/stop");
  await call("GET", "/livez");
  await call("GET", "/readyz");
  await call("GET", "/api/orchestrator/status");
  await call("GET", "/api/services");
  for (const what of ["database", "cache", "data"]) await call("POST", `/api/orchestrator/reset_${what}`);
  await call("POST", "/api/orchestrator/start");
  await call("POST", "/api/orchestrator/restart");
  await call("GET", "/api/orchestrator/status");
  await call("GET", "/api/manifest");

  // What the HTTP core answers before any handler runs, on every operation:
  // a head over the limit (431), a transfer coding it does not read (501)
  // and one whose framing it cannot trust (400). The connection closes after
  // the answer and nothing behind the refused request is read: the stop
  // sent as its "body" never runs.
  const smuggled =
    `POST /api/orchestrator/stop HTTP/1.1\r\nHost: 127.0.0.1:${agentPort}\r\n` +
    `Content-Type: application/json\r\nContent-Length: 0\r\n\r\n`;
  for (const [template, item] of Object.entries(document.paths)) {
    const path = template.replace("{name}", "echo");
    for (const method of Object.keys(item).map((m) => m.toUpperCase())) {
      const head = `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1:${agentPort}\r\n`;
      assert.equal((await call(method, path, { raw: `${head}X-Big: ${"b".repeat(20000)}\r\n\r\n` })).status, 431);
      const codings = [["gzip", 501], ["identity", 501], ["chunked, gzip", 400], ["chunked, chunked", 400]];
      for (const [coding, status] of codings) {
        const label = `${method} ${path} with Transfer-Encoding: ${coding}`;
        const answer = await call(method, path, { raw: `${head}Transfer-Encoding: ${coding}\r\n\r\n${smuggled}` });
        assert.equal(answer.status, status, label);
        assert.ok(answer.closed, `${label}: the connection closes`);
        assert.equal(answer.rest, "", `${label}: nothing behind it is answered`);
      }
    }
  }
  assert.equal((await call("GET", "/livez")).status, 200);

  // Requests no operation answers: paths the document does not list, and
  // listed paths with a method they do not list.
  for (const path of ["/nope", "/livez/", "/api", "/api/services/echo/nope"]) await callOutside("GET", path);
  for (const [template, item] of Object.entries(document.paths)) {
    for (const method of ["PUT", "PATCH", "GET", "POST", "DELETE"]) {
      if (!item[method.toLowerCase()]) await callOutside(method, template.replace("{name}", "echo"));
    }
  }

  // A page of another site through a rebound name: refused by the guard, for every operation.
  for (const [template, item] of Object.entries(document.paths)) {
    for (const method of Object.keys(item)) {
      await call(method.toUpperCase(), template.replace("{name}", "echo"), { headers: { host: "attacker.example" } });
    }
  }

  const late = await stalledBody;
  assert.equal(late.status, 408);
  assert.equal(late.headers["access-control-allow-origin"], webView);
  assert.ok(late.headers.vary?.startsWith("origin"), `Vary: ${late.headers.vary}`);

  // Each operation answered at least one success and one refusal.
  const operations = Object.values(document.paths).flatMap((item) => Object.values(item));
  assert.equal(operations.length, 25);
  for (const operation of operations) {
    const statuses = [...(seen.get(operation.operationId) ?? [])];
    assert.ok(statuses.some((s) => s < 300), `${operation.operationId} answered a success: ${statuses}`);
    assert.ok(statuses.some((s) => s >= 400), `${operation.operationId} answered a refusal: ${statuses}`);
  }
});
