// The interface in Debian's chromium against a scripted stand-in of the
// control API on loopback: the start-up gate, routing, page reloads and the
// connection screen after the API goes away.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { appPage as sharedAppPage, browserSuite, ControlApiStub } from "./harness.mjs";

const dist = fileURLToPath(new URL("../dist", import.meta.url));
const STATUS = "GET /api/orchestrator/status";
const WAITING = "Starting Zorvane service...";

const stub = new ControlApiStub();

const appPage = () => sharedAppPage(suite.browser.context);

// An API with a running orchestrator, one service and a stored manifest.
function healthyApi() {
  stub.answer(STATUS, 200, { status: "running", version: "0.1.0" });
  stub.answer("GET /api/services", 200, { data: [{ name: "web", label: "Web", status: { state: "Running" } }], total: 1 });
  stub.answer("GET /api/manifest", 200, { version: "1", services: { web: {} } });
}

// The test of the first probe holds the dashboard's script back, as a slow
// first load of it would be.
const PAGE_SCRIPT_DELAY_MS = 1500;
const pageScript = (path) => /^\/assets\/Dashboard-[^/]*\.js$/.test(path);
let holdPageScript = false;
const suite = browserSuite(stub, dist, { web: { delayMs: (path) => (holdPageScript && pageScript(path) ? PAGE_SCRIPT_DELAY_MS : 0) } });
const DEFAULT_URL = "https://downloads.zorvane.app/zorvane/manifests/velmarik.json";

describe("start-up gate", () => {
  it("a 503 keeps the waiting screen, probing about every 500 ms", async () => {
    stub.answer(STATUS, 503, { error: "starting" });
    const page = await appPage();
    await page.goto(`${suite.web.url}/`);
    await page.getByText(WAITING).waitFor();
    await page.waitForTimeout(3000);
    assert.equal(await page.getByText(WAITING).isVisible(), true);
    const probes = stub.requests(STATUS).map((r) => r.at);
    const gaps = probes.slice(1).map((t, i) => t - probes[i]);
    assert.ok(probes.length >= 5 && probes.length <= 8, `probes in 3 s: ${probes.length}`);
    const mean = gaps.reduce((a, b) => a + b, 0) / gaps.length;
    assert.ok(mean > 400 && mean < 650, `mean gap ${mean} ms`);
    // Nothing else is asked of the API while the gate is closed.
    assert.deepEqual(new Set(stub.log.map((r) => r.path)), new Set(["/api/orchestrator/status"]));
    await page.close();
  });

  it("a 204 opens the interface within about a second", async () => {
    stub.answer(STATUS, 503, {});
    stub.answer("GET /api/services", 200, { data: [], total: 0 });
    stub.answer("POST /api/manifest/url", 422, { error: "Failed to load manifest: no such host" });
    const page = await appPage();
    await page.goto(`${suite.web.url}/`);
    await page.getByText(WAITING).waitFor();
    await page.waitForTimeout(1000);
    const opened = Date.now();
    stub.answer(STATUS, 204);
    await page.getByText(WAITING).waitFor({ state: "detached", timeout: 5000 });
    const took = Date.now() - opened;
    assert.ok(took < 1200, `the gate opened after ${took} ms`);
    // With no stored manifest the first-run rule applies the default one once
    // and reports its failure in a toast.
    await page.getByText("Failed to initialize. You can change manifest URL in Settings.").waitFor();
    assert.equal(stub.requests("POST /api/manifest/url").length, 1);
    assert.deepEqual(await page.evaluate(() => window.__shellCommands), []);
    await page.close();
  });
});

describe("start-up", () => {
  it("the first probe of the control API goes out before the page's script has arrived", async () => {
    healthyApi();
    holdPageScript = true;
    const page = await appPage();
    try {
      await page.goto(`${suite.web.url}/`);
      await page.getByText("Monitor and manage your services").waitFor({ timeout: 10_000 });
    } finally {
      holdPageScript = false;
    }
    const script = suite.web.log.find((r) => pageScript(r.path));
    assert.ok(script, "the dashboard's script was loaded");
    const firstProbe = stub.requests(STATUS)[0];
    assert.ok(firstProbe.at < script.answeredAt, `probe at ${firstProbe.at - script.at} ms after the script was asked for, answered after ${script.answeredAt - script.at} ms`);
    await page.close();
  });

  it("offline first start: the failed default manifest is named with its error and leads to Settings and a manifest file", async () => {
    stub.answer(STATUS, 200, { status: "stopped", version: "0.1.0" });
    stub.answer("GET /api/services", 200, { data: [], total: 0 });
    const reason = "Failed to set manifest from URL: Network error: Could not resolve host: downloads.zorvane.app";
    stub.answer("POST /api/manifest/url", 500, { error: reason });
    stub.answer("POST /api/manifest/file", 200, { version: "local", services: { web: {} } });
    const page = await appPage();
    await page.goto(`${suite.web.url}/`);
    await page.getByText("The default configuration could not be loaded.").waitFor({ timeout: 10_000 });
    assert.equal(await page.getByTestId("first-run-url").textContent(), DEFAULT_URL);
    assert.equal(await page.getByTestId("first-run-error").textContent(), reason);
    await page.getByRole("button", { name: "Open Settings" }).click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await page.getByRole("textbox", { name: "Manifest File" }).fill(" /home/user/manifest.json ");
    await page.getByRole("button", { name: "Apply File", exact: true }).click();
    await page.getByText("Manifest updated successfully").waitFor();
    assert.deepEqual(stub.requests("POST /api/manifest/file").map((r) => JSON.parse(r.body)), [{ path: "/home/user/manifest.json" }]);
    // Only one attempt at the default URL, whatever the screens did.
    assert.equal(stub.requests("POST /api/manifest/url").length, 1);
    await page.close();
  });
});

describe("first start with no manifest", () => {
  it("Open Settings leads to the manifest field, and a running orchestrator with nothing takes a file without a stop and start", async () => {
    stub.answer(STATUS, 200, { status: "running", version: "0.1.0", reconciler: { manifest_version: null } });
    stub.answer("GET /api/services", 200, { data: [], total: 0 });
    stub.answer("POST /api/manifest/url", 500, { error: "Failed to set manifest from URL: Network error: Could not resolve host: downloads.zorvane.app" });
    const applied = { version: "local", services: { web: {} } };
    stub.answer("POST /api/manifest/file", 200, applied, {
      onRequest: () => {
        // The running orchestrator takes it and lists its service.
        stub.answer("GET /api/services", 200, { data: [{ name: "web", label: "Web", status: { state: "Starting" } }], total: 1 });
        stub.answer("GET /api/manifest", 200, applied);
      },
    });
    const page = await appPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${suite.web.url}/`);
    await page.getByText("The default configuration could not be loaded.").waitFor({ timeout: 10_000 });
    // The URL breaks between its parts only.
    assert.deepEqual(await page.getByTestId("first-run-url").evaluate((el) => {
      const text = el.textContent;
      const range = document.createRange();
      const cut = [];
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        range.selectNodeContents(node);
        if (new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1) cut.push(node.textContent);
      }
      return { text, cut };
    }), { text: DEFAULT_URL, cut: [] });

    await page.getByRole("button", { name: "Open Settings" }).click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    const urlField = page.getByRole("textbox", { name: "Manifest URL" });
    await page.waitForFunction(() => document.activeElement?.id === "manifest-url");
    assert.equal(await urlField.evaluate((el) => el.value.slice(el.selectionStart, el.selectionEnd)), DEFAULT_URL, "the URL is selected, ready to be replaced");
    assert.equal(await page.getByText("Stop the orchestrator first to update the manifest").count(), 0);

    await page.getByRole("textbox", { name: "Manifest File" }).fill("/home/user/manifest.json");
    await page.getByRole("button", { name: "Apply File", exact: true }).click();
    await page.getByText("Manifest updated successfully").waitFor();
    await page.getByRole("button", { name: "Back to Dashboard" }).click();
    await page.getByText("Monitor and manage your services").waitFor();
    assert.equal(stub.requests("POST /api/orchestrator/stop").length + stub.requests("POST /api/orchestrator/start").length, 0);
    await page.close();
  });
});

describe("routing", () => {
  it("an unknown path shows Not Found at once outside the application", async () => {
    stub.answer(STATUS, 503, {});
    const page = await suite.browser.context.newPage();
    const response = await page.goto(`${suite.web.url}/nope`);
    assert.equal(response.status(), 200);
    await page.getByText("Not Found", { exact: true }).waitFor({ timeout: 3000 });
    assert.equal(await page.getByText(WAITING).count(), 0);
    await page.close();
  });

  it("reloading /settings shows the settings page again; back goes to the dashboard", async () => {
    healthyApi();
    const page = await appPage();
    await page.goto(`${suite.web.url}/settings`);
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await page.reload();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    const documents = [];
    page.on("request", (r) => r.resourceType() === "document" && documents.push(r.url()));
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByText("Monitor and manage your services").waitFor();
    assert.equal(new URL(page.url()).pathname, "/");
    assert.deepEqual(documents, [], "in-page navigation loads no document");
    await page.close();
  });
});

describe("connection screen", () => {

  it("a status read answering 500 from the first read names the failure and offers Retry, and the page goes on once it answers", async () => {
    healthyApi();
    // The start-up gate's probe gets through; every read after it answers 500.
    stub.answer(STATUS, 200, { status: "running", version: "0.1.0" }, {
      onRequest: () => stub.answer(STATUS, 500, { error: "Failed to read the reconciler's state" }),
    });
    const page = await appPage();
    await page.goto(`${suite.web.url}/`);
    await page.getByRole("heading", { name: "Initialization Error" }).waitFor({ timeout: 15_000 });
    assert.equal(await page.getByTestId("failure-text").textContent(), "Failed to read the reconciler's state");
    assert.equal(await page.getByText("Connecting to orchestrator services...").count(), 0);
    const documents = [];
    page.on("request", (r) => r.resourceType() === "document" && documents.push(r.url()));
    await page.getByRole("button", { name: "Retry" }).click();
    await page.waitForEvent("load");
    assert.equal(documents.length, 1, "Retry reloads the page");
    // Answering again: the dashboard, without a further click.
    stub.answer(STATUS, 200, { status: "running", version: "0.1.0" });
    await page.getByText("Monitor and manage your services").waitFor({ timeout: 15_000 });
    await page.close();
  });
  it("when the API goes away the attempts and the retry countdown are shown", async () => {
    healthyApi();
    const page = await appPage();
    await page.goto(`${suite.web.url}/`);
    await page.getByText("Monitor and manage your services").waitFor();
    await stub.stop();
    try {
      // The status read fails after its ten tries (about 4.5 s).
      await page.getByText("Attempt 1 of 5").waitFor({ timeout: 12_000 });
      await page.getByText("Retrying in 1 second...").waitFor({ timeout: 2000 });
      await page.getByText("Last error: Network error").waitFor();
      await page.getByText("Attempt 2 of 5").waitFor({ timeout: 12_000 });
      await page.getByText("Retrying in 2 seconds...").waitFor({ timeout: 2000 });
    } finally {
      await stub.start();
    }
    // Back up: the next read makes the state connected again, even with an
    // unchanged status document.
    await page.getByText("Monitor and manage your services").waitFor({ timeout: 12_000 });
    await page.close();
  });
});
