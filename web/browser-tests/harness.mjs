// Loopback fixtures of the browser tests: a scripted stand-in for the control
// API, a static server of the web build with the shell's serving rules, and
// Debian's chromium driven by playwright-core.
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { after, before, beforeEach } from "node:test";
import { chromium } from "playwright-core";

const CORS = {
  "access-control-allow-origin": "*",
  "access-control-allow-methods": "GET, POST, DELETE, OPTIONS",
  "access-control-allow-headers": "content-type, accept",
};

// The control API stand-in. Answers are switchable per "METHOD path";
// unknown routes answer 404. Every request is logged with its arrival time
// and its body text. stop() makes the API go away: the port stays this
// stand-in's, but every connection is reset at once (closing the port would
// let another process on the machine take its number before start() comes
// back to it); start() answers again. close() gives the port up.
export class ControlApiStub {
  constructor() {
    this.answers = new Map();
    this.log = [];
    this.port = 0;
    this.sockets = new Set();
  }

  // delayMs holds the answer back that long; onRequest runs when the request
  // has arrived, before it is answered (to change other answers, say).
  answer(route, status, body, { delayMs = 0, onRequest } = {}) {
    this.answers.set(route, { status, body, delayMs, onRequest });
  }

  requests(route) {
    return this.log.filter((r) => `${r.method} ${r.path}` === route);
  }

  async start() {
    this.down = false;
    if (this.server) return;
    this.server = createServer(async (req, res) => {
      const [path, query = ""] = req.url.split("?");
      const entry = { method: req.method, path, query, at: Date.now(), body: "" };
      this.log.push(entry);
      entry.body = await readBody(req);
      if (req.method === "OPTIONS") {
        res.writeHead(200, CORS).end();
        return;
      }
      const found = this.answers.get(`${req.method} ${path}`) ?? { status: 404, body: { error: "not found" }, delayMs: 0 };
      found.onRequest?.(entry);
      setTimeout(() => {
        if (found.status === 204 || found.body === undefined) {
          res.writeHead(found.status, CORS).end();
          return;
        }
        res.writeHead(found.status, { ...CORS, "content-type": "application/json" }).end(JSON.stringify(found.body));
      }, found.delayMs);
    });
    this.server.on("connection", (socket) => {
      if (this.down) {
        socket.resetAndDestroy();
        return;
      }
      this.sockets.add(socket);
      socket.on("close", () => this.sockets.delete(socket));
    });
    await new Promise((resolve) => this.server.listen(this.port, "127.0.0.1", resolve));
    this.port = this.server.address().port;
  }

  async stop() {
    this.down = true;
    for (const socket of this.sockets) socket.resetAndDestroy();
  }

  async close() {
    if (!this.server) return;
    const closed = new Promise((resolve) => this.server.close(resolve));
    for (const socket of this.sockets) socket.destroy();
    await closed;
    this.server = undefined;
  }
}

export async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks).toString("utf8");
}

const MIME = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
  ".json": "application/json", ".txt": "text/plain; charset=utf-8", ".ico": "image/x-icon", ".png": "image/png",
};

// Serves the web build as the shell does: a file of the build under its
// path; otherwise index.html for a path without an extension outside
// "/assets/", and 404 for everything else. `delayMs(path)` holds an answer
// back; `log` records each request's path, arrival and answer times.
export async function startWebServer(dist, { delayMs = () => 0 } = {}) {
  const log = [];
  const read = (path) => {
    const full = join(dist, normalize(path));
    if (!full.startsWith(dist + "/") || !existsSync(full) || !statSync(full).isFile()) return null;
    return readFileSync(full);
  };
  const server = createServer((req, res) => {
    let path = decodeURIComponent(req.url.split("?")[0]);
    let body = path === "/" ? null : read(path);
    if (body === null && !path.startsWith("/assets/") && extname(path) === "") {
      path = "/index.html";
      body = read(path);
    }
    const entry = { path, at: Date.now(), answeredAt: 0 };
    log.push(entry);
    setTimeout(() => {
      entry.answeredAt = Date.now();
      if (body === null) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { "content-type": MIME[extname(path)] ?? "application/octet-stream" }).end(body);
    }, delayMs(path));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, log, close: () => new Promise((r) => server.close(r)) };
}

// Chromium with the control API's fixed address mapped to the stub's port,
// on a fresh profile that is removed again on close(). Further loopback
// ports the page reaches as "localhost" are mapped to 127.0.0.1.
export async function launchBrowser(apiPort, localPorts = []) {
  const rules = [`MAP localhost:7333 127.0.0.1:${apiPort}`, ...localPorts.map((p) => `MAP localhost:${p} 127.0.0.1:${p}`)];
  const profile = mkdtempSync(join(tmpdir(), "zorvane-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      `--host-resolver-rules=${rules.join(",")}`,
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A page inside the application's web view: the shell's bridge is defined
// before any script runs and records the commands it is asked for; the
// clipboard records what is written to it.
export async function appPage(context) {
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__shellCommands = [];
    window.__ZORVANE_SHELL__ = {
      invoke: (command, args) => {
        window.__shellCommands.push({ command, args });
        return Promise.resolve();
      },
    };
    window.__clipboard = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (text) => void window.__clipboard.push(text) },
    });
  });
  return page;
}

// The lifecycle of a browser test file: before its tests the stub and any
// further loopback servers (`extras`: start, stop and an optional reset) come
// up, the built interface is served and chromium is launched against the stub
// (with the extras' `localPorts()` mapped); after them all is closed again;
// before each test the stub's answers and log are cleared and the extras
// reset. The returned object holds the web server and the browser once up.
export function browserSuite(stub, dist, { extras = [], localPorts = () => [], web = {} } = {}) {
  const suite = { web: undefined, browser: undefined };
  before(async () => {
    await stub.start();
    for (const extra of extras) await extra.start();
    suite.web = await startWebServer(dist, web);
    suite.browser = await launchBrowser(stub.port, localPorts());
  });
  after(async () => {
    await suite.browser?.close();
    await suite.web?.close();
    for (const extra of [...extras].reverse()) await extra.stop();
    await stub.close();
  });
  beforeEach(() => {
    stub.answers.clear();
    stub.log.length = 0;
    if (suite.web) suite.web.log.length = 0;
    for (const extra of extras) extra.reset?.();
  });
  return suite;
}
