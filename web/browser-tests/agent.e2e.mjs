// The built interface in Debian's chromium against the real agent running
// the offline example: the start-up gate while the agent is not up yet, the
// dashboard listing both example services as running, the log sheet of the
// binary service, and a clean stop of the agent with nothing left running.
//
// The agent listens on 127.0.0.1:7333, the page's fixed API address, so the
// Host the page sends ("localhost:7333") is the agent's own; its CORS list
// names the origin of the static server of web/dist. Run it through
// tests/support/in_private_net.sh, which gives it a loopback of its own.
//
// Environment: ZORVANE_AGENT (the agent binary), ZORVANE_EXAMPLE_DIR (the
// built example), ZORVANE_TEST_ARTEFACTS (where the screenshot goes).
import { after, before, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { appPage, launchBrowser, startWebServer } from "./harness.mjs";

const dist = fileURLToPath(new URL("../dist", import.meta.url));
const artefacts = process.env.ZORVANE_TEST_ARTEFACTS ?? fileURLToPath(new URL("../../build/test-artefacts", import.meta.url));
const agentBinary = process.env.ZORVANE_AGENT;
const exampleDir = process.env.ZORVANE_EXAMPLE_DIR;
const API = "http://127.0.0.1:7333";
const SERVICES = { "example-hello": "Example hello service", "example-site": "Example site" };

let web;
let browser;
let work;
let agent;

function startAgent(origin) {
  const args = [
    "run", "--api-enabled", "--api-port", "7333",
    "--data-dir", join(work, "data"), "--cache-dir", join(work, "cache"),
    "--cors-origin", origin, "--example", exampleDir, "--reconcile-interval", "1s",
  ];
  const child = spawn(agentBinary, args, { stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  child.stdout.on("data", (d) => lines.push(d.toString()));
  child.stderr.on("data", (d) => lines.push(d.toString()));
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  child.output = () => lines.join("");
  return child;
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

async function until(what, check, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}; agent output:\n${agent?.output() ?? ""}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

before(async () => {
  assert.ok(agentBinary && exampleDir, "ZORVANE_AGENT and ZORVANE_EXAMPLE_DIR must name the agent and the built example");
  work = mkdtempSync(join(tmpdir(), "zorvane-web-agent-"));
  web = await startWebServer(dist);
  browser = await launchBrowser(7333);
});

after(async () => {
  // Only after a failure is anything still running here.
  if (agent && agent.exitCode === null && agent.signalCode === null) {
    agent.kill("SIGKILL");
    await agent.exited;
  }
  await browser?.close();
  await web?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

it("the interface drives the real agent: gate, running services, logs, clean stop", { timeout: 150_000 }, async () => {
  const page = await appPage(browser.context);
  await page.setViewportSize({ width: 1400, height: 1000 });
  const requested = [];
  page.on("request", (r) => requested.push(r.url()));
  const refused = [];
  page.on("response", (r) => {
    if (r.status() === 403) refused.push(r.url());
  });

  // Before the agent runs, the gate holds the interface back.
  await page.goto(`${web.url}/`);
  await page.getByText("Starting Zorvane service...").waitFor();

  agent = startAgent(web.url);
  await page.getByText("Monitor and manage your services").waitFor({ timeout: 30_000 });
  await page.locator('[data-testid="orchestrator-badge"]', { hasText: "RUNNING" }).waitFor({ timeout: 30_000 });

  const card = (name) => page.locator(`[data-testid="service-card"][data-service="${name}"]`);
  for (const [name, label] of Object.entries(SERVICES)) {
    await card(name).getByText(label, { exact: true }).waitFor({ timeout: 30_000 });
    await card(name).locator('[data-testid="state-badge"]', { hasText: "RUNNING" }).waitFor({ timeout: 30_000 });
  }
  assert.equal(await page.locator('[data-testid="service-card"]').count(), Object.keys(SERVICES).length);

  // The pid the card shows is the agent's child, as the API reports it.
  const listed = await (await fetch(`${API}/api/services`)).json();
  const hello = listed.data.find((s) => s.name === "example-hello");
  assert.equal(hello.status.state, "Running");
  const pid = hello.status.pid;
  assert.ok(Number.isInteger(pid) && alive(pid), `example-hello pid ${pid}`);
  await card("example-hello").getByText(`PID:${pid}`, { exact: true }).waitFor();

  // The binary service's own log line, read through the agent.
  await card("example-hello").getByRole("button", { name: "Actions for Example hello service" }).click();
  await page.getByRole("menuitem", { name: "View Logs", exact: true }).click();
  const sheet = page.getByRole("dialog", { name: "Service logs" });
  await sheet.getByText("hello: listening on 127.0.0.1:7392").first().waitFor({ timeout: 15_000 });
  mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: join(artefacts, "agent-dashboard-logs.png") });
  await page.close();

  // The page asked nothing but loopback (no first-run fetch of a default
  // manifest: the agent had the example before it answered), and the agent's
  // local guard let every request through.
  const foreign = requested.filter((u) => !/^http:\/\/(127\.0\.0\.1|localhost)(:\d+)?\//.test(u));
  assert.deepEqual(foreign, []);
  assert.ok(requested.some((u) => u.startsWith("http://localhost:7333/api/services/example-hello/logs")), "logs read from the agent");
  assert.deepEqual(refused, []);

  // SIGTERM stops the agent, its services and its servers.
  agent.kill("SIGTERM");
  const { code, signal } = await agent.exited;
  assert.equal(signal, null, agent.output());
  assert.equal(code, 0, agent.output());
  assert.match(agent.output(), /Agent stopped/);
  await until("the example service to end", async () => !alive(pid), 10_000);
  for (const port of [7333, 7390, 7391, 7392]) {
    const answered = await fetch(`http://127.0.0.1:${port}/`, { signal: AbortSignal.timeout(2000) }).then(() => true, () => false);
    assert.equal(answered, false, `port ${port} still answers`);
  }
});
