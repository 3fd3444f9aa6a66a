// The dashboard in Debian's chromium against the loopback stand-in of the
// control API and a stand-in of the sync service's status endpoint: cards and
// menus per state, confirmations, health toasts, the log sheet, the JSON
// views with masked secrets, the access dialog and the sync card.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { join } from "node:path";
import { appPage, browserSuite, ControlApiStub } from "./harness.mjs";
import * as fx from "./fixtures.mjs";

const dist = fileURLToPath(new URL("../dist", import.meta.url));
const artefacts = process.env.ZORVANE_TEST_ARTEFACTS ?? fileURLToPath(new URL("../../build/test-artefacts", import.meta.url));

const stub = new ControlApiStub();

// The sync service's status endpoint: answers the current document, counts reads.
const sync = { document: fx.syncStatus(), reads: 0 };
const syncServer = createServer((req, res) => {
  sync.reads++;
  res.writeHead(200, { "content-type": "application/json", "access-control-allow-origin": "*" }).end(JSON.stringify(sync.document));
});

function api({ orchestrator = "running", list, overrides = fx.overrides, manifest = fx.manifest } = {}) {
  stub.answer("GET /api/orchestrator/status", 200, fx.orchestrator(orchestrator));
  const data = list ?? fx.services(syncServer.address().port);
  stub.answer("GET /api/services", 200, { data, total: data.length });
  stub.answer("GET /api/manifest", 200, manifest);
  if (overrides) stub.answer("GET /api/services/overrides", 200, overrides);
  for (const s of data) {
    for (const op of ["start", "stop", "restart"]) stub.answer(`POST /api/services/${s.name}/${op}`, 204);
  }
  stub.answer("POST /api/orchestrator/start", 204);
}

async function dashboard() {
  const page = await appPage(suite.browser.context);
  await page.setViewportSize({ width: 1400, height: 1000 });
  await page.goto(`${suite.web.url}/`);
  await page.getByText("Monitor and manage your services").waitFor();
  await page.locator('[data-testid="service-card"]').first().waitFor();
  return page;
}

const card = (page, name) => page.locator(`[data-testid="service-card"][data-service="${name}"]`);

async function openMenu(page, name) {
  const label = name === "syncd" ? "Sync" : name[0].toUpperCase() + name.slice(1);
  await card(page, name).getByRole("button", { name: `Actions for ${name === "api" ? "API" : label}` }).click();
  await page.getByRole("menu").waitFor();
}

async function menuItem(page, name, item) {
  await openMenu(page, name);
  await page.getByRole("menuitem", { name: item, exact: true }).click();
}

const clipboard = (page) => page.evaluate(() => window.__clipboard);

// Waits until `check` holds (what the page sent, say), polling the stub's log.
async function until(check, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// The words of an element's text that a line break cuts in two (each word's
// boxes on more than one line), run in the page.
function brokenWords(element) {
  const broken = [];
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (const match of node.textContent.matchAll(/\S+/g)) {
      const range = document.createRange();
      range.setStart(node, match.index);
      range.setEnd(node, match.index + match[0].length);
      const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
      if (tops.size > 1) broken.push(match[0]);
    }
  }
  return broken;
}

const suite = browserSuite(stub, dist, {
  extras: [
    {
      start: () => new Promise((resolve) => syncServer.listen(0, "127.0.0.1", resolve)),
      stop: () => new Promise((resolve) => syncServer.close(resolve)),
      reset: () => {
        sync.document = fx.syncStatus();
        sync.reads = 0;
      },
    },
  ],
  localPorts: () => [syncServer.address().port],
});

describe("dashboard", () => {
  it("shows a card per service in every state with the menu of that state", async () => {
    api();
    const page = await dashboard();
    // Static before binary, then by name.
    const order = await page.locator('[data-testid="service-card"]').evaluateAll((cards) => cards.map((c) => c.dataset.service));
    assert.deepEqual(order, ["site", "api", "backup", "cache", "mailer", "queue", "syncd", "worker"]);
    await page.getByText("11 Pending").waitFor();
    mkdirSync(artefacts, { recursive: true });
    await page.screenshot({ path: join(artefacts, "dashboard.png"), fullPage: true });

    const cases = [
      ["site", "RUNNING", ["Stop", "Restart", "Check Health", "View Logs", "View JSON"]],
      ["worker", "FAILED", ["Start", "View Logs", "View JSON"]],
      ["cache", "STOPPED", ["Start", "View Logs", "View JSON"]],
      ["queue", "STARTING", ["View Logs", "View JSON"]],
      ["mailer", "STOPPING", ["View Logs", "View JSON"]],
      ["syncd", "RUNNING", ["Stop", "Restart", "Check Health", "Reconfigure", "View Logs", "View JSON"]],
    ];
    for (const [name, badge, items] of cases) {
      assert.equal(await card(page, name).getByTestId("state-badge").textContent(), badge, name);
      await openMenu(page, name);
      assert.deepEqual(await page.getByRole("menuitem").allTextContents(), items, name);
      assert.equal(await page.getByRole("menu").getByRole("separator").count(), items.length > 2 ? 1 : 0, name);
      await page.keyboard.press("Escape");
      await page.getByRole("menu").waitFor({ state: "detached" });
    }

    // Facts read the control API's own names: health values, countdowns, restarts.
    assert.equal(await card(page, "api").getByTestId("health").textContent(), "Unhealthy: HTTP 503");
    assert.equal(await card(page, "site").getByTestId("health").textContent(), "Healthy");
    assert.match(await card(page, "api").textContent(), /Restarts:1\/5/);
    assert.match(await card(page, "api").textContent(), /Up:1h \d+s/);
    await card(page, "api").getByText("Show More").click();
    await card(page, "api").getByText("Health check failures: 2").waitFor();
    assert.match(await card(page, "api").textContent(), /Error: probe failed:\nHTTP 503/);
    // A failed service says why without a click, its time as the page shows times.
    const failedAt = await page.evaluate(() => new Date("2026-03-04T09:15:40Z").toLocaleString());
    assert.equal(await card(page, "worker").getByTestId("failure-reason").textContent(), `exited with code 1 at ${failedAt}`);
    assert.equal(await card(page, "cache").getByTestId("failure-reason").count(), 0);
    await card(page, "worker").getByText("Show More").click();
    await card(page, "worker").getByText("Automatic restart will be attempted").waitFor();
    assert.match(await card(page, "worker").getByTestId("countdown").textContent(), /^1m 5\ds$|^2m$/);
    // Status bar: counts from the whole list, earliest health check and restart.
    const bar = page.getByTestId("status-bar");
    const barText = await bar.textContent();
    for (const text of ["3/8 running", "2 failed", "2 healthy", "1 restart pending", "v7", "(manifests.example.test)", "Overrides (1)", "192.168.1.20"]) {
      assert.ok(barText.includes(text), `${text} in ${barText}`);
    }
    await page.getByText("1 restart pending").hover();
    await page.getByText(/1 service scheduled for restart - next at/).waitFor();
    await page.close();
  });

  // The restart policy gave up on "backup" (3 of 3). The agent sends no next
  // restart time then; an older one sent the last time, now long past.
  const usedUp = [
    ["as the agent sends it", {}],
    ["with the time from before the policy gave up", { next_eligible: new Date(Date.now() - 600_000).toISOString() }],
  ];
  for (const [variant, record] of usedUp) {
    it(`a service whose restarts are used up says so and offers Start (${variant})`, async () => {
      const list = fx.services(syncServer.address().port);
      Object.assign(list.find((s) => s.name === "backup").status.restart, record);
      api({ list });
      const page = await appPage(suite.browser.context);
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.goto(`${suite.web.url}/`);
      const backup = card(page, "backup");
      await backup.getByTestId("restart-outlook").waitFor();
      assert.match(await backup.getByTestId("restart-outlook").textContent(), /^Automatic restarts used up \(3 of 3\): it stays down until you start it\./);
      // Its failure time as the page shows times, no word cut across two lines.
      const failedAt = await page.evaluate((t) => new Date(t).toLocaleString(), fx.BACKUP_FAILED_AT);
      const reason = backup.getByTestId("failure-reason");
      assert.equal(await reason.textContent(), `exited with code 2 at ${failedAt}`);
      assert.deepEqual(await reason.evaluate(brokenWords), []);
      // No restart is announced for it: the pending one is the worker's.
      const bar = await page.getByTestId("status-bar").textContent();
      assert.ok(bar.includes("1 restart pending") && !bar.includes("overdue"), bar);
      await backup.getByText("Show More").waitFor({ state: "detached" });

      await backup.getByRole("button", { name: "Start", exact: true }).click();
      await page.getByRole("alertdialog").getByText("Start Backup?").waitFor();
      await page.getByRole("button", { name: "Start Service" }).click();
      await until(() => stub.requests("POST /api/services/backup/start").length === 1, "the start request");
      await page.close();
    });
  }

  it("while idle the countdowns and uptimes still tick each second, and a changed state shows with the next poll", async () => {
    api();
    const page = await dashboard();
    // The pending restart's badge (the status bar's last countdown) and an uptime.
    const restartBadge = () => page.evaluate(() => [...document.querySelectorAll('[data-testid="status-bar"] [data-testid="countdown"]')].at(-1).textContent);
    const uptime = async () => (await card(page, "api").textContent()).match(/Up:([^A-Z]*)PID/)[1];
    const before = [await restartBadge(), await uptime()];
    // Both texts change within a little more than a second, as a clock does.
    await page.waitForFunction(
      ([badge]) => [...document.querySelectorAll('[data-testid="status-bar"] [data-testid="countdown"]')].at(-1).textContent !== badge,
      before,
      { timeout: 3000 },
    );
    assert.notEqual(await uptime(), before[1]);

    const list = fx.services(syncServer.address().port);
    list.find((s) => s.name === "site").status.state = "Stopped";
    const changedAt = Date.now();
    stub.answer("GET /api/services", 200, { data: list, total: list.length });
    await card(page, "site").getByTestId("state-badge").getByText("STOPPED").waitFor({ timeout: 10_000 });
    // Shown from the first list read that saw it, not a later one.
    const reads = stub.requests("GET /api/services").filter((r) => r.at >= changedAt);
    assert.equal(reads.length, 1, `list reads after the change: ${reads.length}`);
    await page.close();
  });

  it("a description cut to one line shows the whole text on hover and on keyboard focus", async () => {
    const list = fx.services(syncServer.address().port);
    const text = "Serves the landing page of the product with its documentation, the download links and the release notes of every version";
    list.find((s) => s.name === "site").description = text;
    api({ list });
    const page = await dashboard();
    const description = card(page, "site").getByTestId("service-description");
    assert.equal(await description.textContent(), `site • ${text}`);
    const shape = () => description.evaluate((e) => ({ cut: e.scrollWidth > e.clientWidth, lines: Math.round(e.clientHeight / parseFloat(getComputedStyle(e).lineHeight)) }));
    assert.deepEqual(await shape(), { cut: true, lines: 1 });
    await description.hover();
    await page.waitForFunction((e) => e.clientHeight > parseFloat(getComputedStyle(e).lineHeight) * 1.5, await description.elementHandle());
    assert.equal((await shape()).cut, false);
    await page.mouse.move(0, 0);
    await page.waitForFunction((e) => e.scrollWidth > e.clientWidth, await description.elementHandle());
    await description.focus();
    await page.waitForFunction((e) => e.clientHeight > parseFloat(getComputedStyle(e).lineHeight) * 1.5, await description.elementHandle());
    assert.equal((await shape()).cut, false);
    await page.close();
  });

  it("filters and searches, with the no-match texts and their buttons", async () => {
    api();
    const page = await dashboard();
    const shown = () => page.locator('[data-testid="service-card"]').evaluateAll((cards) => cards.map((c) => c.dataset.service));
    await page.getByLabel("Filter services").selectOption("healthy");
    assert.deepEqual(await shown(), ["site", "syncd"]);
    await page.getByLabel("Filter services").selectOption("unhealthy");
    assert.deepEqual(await shown(), ["api"]);
    await page.getByPlaceholder("Search services by name, label, or description...").fill("landing");
    await page.getByText("No services match your current filters.").waitFor();
    await page.getByText('Try adjusting your search term: "landing"').waitFor();
    await page.getByText('or change the status filter from "Unhealthy"').waitFor();
    await page.getByRole("button", { name: "Clear Search" }).click();
    assert.deepEqual(await shown(), ["api"]);
    await page.getByPlaceholder("Search services by name, label, or description...").fill("landing");
    await page.getByRole("button", { name: "Show All Services" }).click();
    assert.deepEqual(await shown(), ["site"]);
    await page.close();
  });

  it("asks before start, stop and restart and calls the route only when confirmed", async () => {
    api();
    const page = await dashboard();
    await menuItem(page, "site", "Stop");
    await page.getByRole("alertdialog").getByText("Stop Site?").waitFor();
    await page.getByText("Are you sure you want to stop the Site service? This will terminate the running process and make the service unavailable.").waitFor();
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.waitForTimeout(300);
    assert.equal(stub.requests("POST /api/services/site/stop").length, 0);

    const cases = [
      ["site", "Stop", "Stop Service"],
      ["api", "Restart", "Restart Service"],
      ["cache", "Start", "Start Service"],
    ];
    for (const [name, item, button] of cases) {
      const listed = stub.requests("GET /api/services").length;
      await menuItem(page, name, item);
      await page.getByRole("button", { name: button }).click();
      await page.waitForFunction(() => !document.querySelector('[role="alertdialog"]'));
      const route = `POST /api/services/${name}/${item.toLowerCase()}`;
      for (let i = 0; i < 50 && stub.requests(route).length === 0; i++) await page.waitForTimeout(50);
      assert.equal(stub.requests(route).length, 1, route);
      for (let i = 0; i < 50 && stub.requests("GET /api/services").length === listed; i++) await page.waitForTimeout(50);
      assert.ok(stub.requests("GET /api/services").length > listed, `${route} refetches the list`);
    }
    await page.close();
  });

  it("with the orchestrator stopped offers its start behind a confirmation", async () => {
    api({ orchestrator: "stopped" });
    const page = await dashboard();
    await page.getByTestId("orchestrator-badge").getByText("STOPPED").waitFor();
    assert.equal(await page.getByTestId("status-bar").count(), 0);
    await page.getByPlaceholder("Search services by name, label, or description...").fill("nothing matches this");
    await page.getByText("Start the orchestrator to see your services.").waitFor();
    await page.getByRole("button", { name: "Start Orchestrator" }).click();
    await page.getByText("Start Orchestrator?").waitFor();
    await page.getByRole("alertdialog").getByRole("button", { name: "Start Orchestrator" }).click();
    await page.getByText("Orchestrator started successfully").waitFor();
    assert.equal(stub.requests("POST /api/orchestrator/start").length, 1);
    await page.close();
  });

  it("shows the health the check answered in its toast", async () => {
    api();
    const page = await dashboard();
    const cases = [
      // The list says healthy; the check itself answers unhealthy.
      ["site", 200, { status: "unhealthy", status_reason: "connection refused", consecutive_failures: 1 }, "Service 'site' is unhealthy: connection refused"],
      ["api", 200, { status: "healthy", consecutive_failures: 0 }, "Service 'api' is healthy"],
      ["syncd", 200, { status: "unknown", consecutive_failures: 0 }, "Service 'syncd' health status: unknown"],
      ["site", 422, { error: "Service 'site' is not running" }, "Failed to check health for 'site': Validation error"],
    ];
    for (const [name, code, body, toast] of cases) {
      stub.answer(`POST /api/services/${name}/healthcheck`, code, body);
      await menuItem(page, name, "Check Health");
      await page.getByText(toast, { exact: true }).waitFor({ timeout: 5000 });
    }
    await page.close();
  });

  it("the log sheet: counts, level filter, selection, copy, download and its height limits", async () => {
    api();
    stub.answer("GET /api/services/api/logs", 200, { data: fx.logEntries(), total: 300 });
    const page = await dashboard();
    await menuItem(page, "api", "View Logs");
    const sheet = page.getByRole("dialog", { name: "Service logs" });
    await sheet.getByTestId("log-count").getByText("300 lines").waitFor();
    assert.equal(stub.requests("GET /api/services/api/logs")[0].query, "lines=100");
    await sheet.getByText("[api] ready (pid: 7, host: h1)").waitFor();
    const red = sheet.getByText("red", { exact: true });
    assert.equal(await red.evaluate((el) => getComputedStyle(el).color), "rgb(205, 49, 49)");

    mkdirSync(artefacts, { recursive: true });
    await page.screenshot({ path: join(artefacts, "log-sheet.png") });
    // Follows the end only while scrolled to within 10 px of it.
    const list = sheet.getByTestId("log-lines");
    const fromEnd = () => list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    assert.ok((await fromEnd()) <= 1, "opens at the end");
    await list.evaluate((el) => (el.scrollTop = 0));
    await page.waitForTimeout(100);
    await sheet.getByPlaceholder("Search logs...").fill("line");
    assert.equal(await list.evaluate((el) => el.scrollTop), 0);
    await list.evaluate((el) => (el.scrollTop = el.scrollHeight - el.clientHeight - 8));
    await page.waitForTimeout(100);
    await sheet.getByPlaceholder("Search logs...").fill("line 2");
    assert.ok((await fromEnd()) <= 1, "follows the end from 8 px above it");
    await sheet.getByPlaceholder("Search logs...").fill("");

    const levels = await sheet.getByLabel("Log level").locator("option").allTextContents();
    assert.deepEqual(levels, ["All levels", "Error (12)", "Warn (1)", "Info (287)", "Debug (0)", "Trace (0)"]);
    await sheet.getByLabel("Log level").selectOption("error");
    await sheet.getByText("12 of 300 lines").waitFor();
    assert.deepEqual(await sheet.getByTestId("log-number").allTextContents(), Array.from({ length: 12 }, (_, i) => String(i + 1)));

    const lines = sheet.getByTestId("log-line");
    await lines.nth(4).click();
    await lines.nth(8).click({ modifiers: ["Control"] });
    await lines.nth(1).click({ modifiers: ["Shift"] });
    await sheet.getByText("Selected: 8").waitFor();
    const raw = (i) => `[${fx.logEntries()[i * 25].timestamp}] [ERROR] line ${i * 25}`;
    await sheet.getByRole("button", { name: "Copy 8 selected lines" }).click();
    await page.getByText("8 lines copied to clipboard").waitFor();
    assert.deepEqual((await clipboard(page))[0].split("\n"), [1, 2, 3, 4, 5, 6, 7, 8].map(raw));
    await sheet.getByRole("button", { name: "Copy all logs" }).click();
    await page.getByText("All logs copied to clipboard").waitFor();
    assert.equal((await clipboard(page))[1], Array.from({ length: 12 }, (_, i) => i).map(raw).join("\n"));

    const [download] = await Promise.all([page.waitForEvent("download"), sheet.getByRole("button", { name: "Download logs" }).click()]);
    assert.match(download.suggestedFilename(), /^api-logs-\d{13}\.log$/);
    assert.equal(readFileSync(await download.path(), "utf8").split("\n").length, 12);
    await page.getByText("Downloaded logs for api").waitFor();

    // A new line count is kept for the next read; none happens at once.
    await sheet.getByLabel("Line count").selectOption("500");
    await page.waitForTimeout(300);
    assert.equal(stub.requests("GET /api/services/api/logs").length, 1);
    await sheet.getByRole("button", { name: "Refresh logs" }).click();
    for (let i = 0; i < 40 && stub.requests("GET /api/services/api/logs").length < 2; i++) await page.waitForTimeout(50);
    assert.equal(stub.requests("GET /api/services/api/logs")[1].query, "lines=500");

    // Dragging the top edge: stops at 90 % upwards and 15 % downwards.
    const bar = await sheet.getByTestId("sheet-drag-bar").boundingBox();
    await page.mouse.move(bar.x + bar.width / 2, bar.y + 5);
    await page.mouse.down();
    await page.mouse.move(bar.x + bar.width / 2, 0, { steps: 5 });
    await page.mouse.up();
    assert.equal(await sheet.getAttribute("data-height"), "90.00");
    const top = await sheet.getByTestId("sheet-drag-bar").boundingBox();
    await page.mouse.move(top.x + top.width / 2, top.y + 5);
    await page.mouse.down();
    await page.mouse.move(top.x + top.width / 2, 999, { steps: 5 });
    await page.mouse.up();
    assert.equal(await sheet.getAttribute("data-height"), "15.00");

    // A failing read keeps the lines and says so.
    stub.answer("GET /api/services/api/logs", 500, { error: "Failed to get logs" });
    await sheet.getByRole("button", { name: "Refresh logs" }).click();
    await page.getByText("Failed to refresh logs for api").waitFor();
    await page.close();
  });

  it("masks secrets in the JSON views until revealed", async () => {
    api();
    const page = await dashboard();
    await menuItem(page, "api", "View JSON");
    const panel = page.getByRole("dialog", { name: "Service JSON - API" });
    await panel.getByText("Raw JSON content for api service").waitFor();
    const tree = panel.getByTestId("json-tree");
    let text = await tree.textContent();
    assert.ok(!text.includes("tok-123") && !text.includes(fx.TRANSIENT), text);
    assert.ok(text.includes(`"API_TOKEN": "${fx.MASK}"`) && text.includes('"MODE": "prod"'));
    await panel.getByRole("button", { name: "Copy" }).click();
    await panel.getByRole("button", { name: "Copied" }).waitFor();
    const copied = JSON.parse((await clipboard(page))[0]);
    assert.deepEqual(copied.env, { API_TOKEN: fx.MASK, SESSION: fx.MASK, MODE: "prod" });
    assert.deepEqual(copied.args, ["--session", fx.MASK]);
    await panel.getByRole("button", { name: "Reveal secrets" }).click();
    text = await tree.textContent();
    assert.ok(text.includes("tok-123") && text.includes(fx.TRANSIENT));
    await panel.getByRole("button", { name: "Close" }).click();

    await page.getByRole("button", { name: "View overrides JSON" }).click();
    const overrides = page.getByRole("dialog", { name: "Service Overrides JSON" });
    await overrides.getByText("1 service(s) with overrides").waitFor();
    assert.ok(!(await overrides.getByTestId("json-tree").textContent()).includes("sk-secret"));
    await overrides.getByRole("button", { name: "Copy" }).click();
    await page.getByText("Service config copied to clipboard").waitFor();
    assert.equal(JSON.parse((await clipboard(page))[1]).syncd.env.SYNC_KEY, fx.MASK);
    assert.equal(JSON.parse((await clipboard(page))[1]).syncd.env.SYNC_ORGANIZATION, "acme");
    await overrides.getByRole("button", { name: "Close" }).click();

    await page.getByRole("button", { name: "View manifest JSON" }).click();
    const raw = page.getByRole("dialog", { name: "Raw Manifest JSON" });
    await raw.getByText("Manifest version 7 from https://manifests.example.test/zorvane.json").waitFor();
    await raw.getByPlaceholder("Search JSON...").fill("site");
    const filtered = await raw.getByTestId("json-tree").textContent();
    assert.ok(filtered.includes('"site"') && !filtered.includes('"api"') && !filtered.includes('"version"'), filtered);
    await raw.getByRole("button", { name: "Close" }).click();
    await page.getByRole("button", { name: "View manifest JSON" }).click();
    assert.equal(await page.getByRole("dialog", { name: "Raw Manifest JSON" }).getByPlaceholder("Search JSON...").inputValue(), "");
    await page.close();
  });

  it("opens a static service over the network or on this machine", async () => {
    api();
    const page = await dashboard();
    const cases = [
      ["Open Network", "http://192.168.1.20:8080", "Opened via network", "Accessing Site at 192.168.1.20:8080"],
      ["Open Localhost", "http://localhost:8080", "Opened via localhost", "Accessing Site on this machine only"],
    ];
    for (const [button, url, toast, description] of cases) {
      await card(page, "site").getByRole("button", { name: "Site", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Open Site" });
      await dialog.getByText("http://192.168.1.20:8080").waitFor();
      await dialog.getByText("http://localhost:8080").waitFor();
      // The tip's mark is an icon: an emoji is a box where no emoji font is installed.
      assert.equal(await dialog.getByText("💡").count(), 0);
      assert.equal(await dialog.getByTestId("tip-icon").evaluate((el) => el.tagName), "svg");
      await dialog.getByRole("button", { name: button }).click();
      await page.getByText(toast).waitFor();
      await page.getByText(description).waitFor();
      await dialog.waitFor({ state: "detached" });
      const commands = await page.evaluate(() => window.__shellCommands);
      assert.deepEqual(commands.at(-1), { command: "plugin:opener|open_url", args: { url } });
    }
    // Binary services have no access dialog.
    assert.equal(await card(page, "api").getByRole("button", { name: "API", exact: true }).count(), 0);
    await page.close();
  });
});

describe("keyboard, focus and hover labels", () => {
  // Where the focus is: the accessible name of the focused element and the
  // name of the dialog around it, if any.
  const focused = (page) =>
    page.evaluate(() => {
      const el = document.activeElement;
      const dialog = el?.closest('[role="dialog"], [role="alertdialog"]');
      const name = (e) => e?.getAttribute("aria-label") ?? e?.textContent?.trim() ?? "";
      const title = dialog ? document.getElementById(dialog.getAttribute("aria-labelledby"))?.textContent ?? "" : null;
      return { name: el === document.body ? "(body)" : name(el), dialog: title };
    });

  it("the log sheet takes the focus, keeps it on Tab and gives it back on Escape; its lines are selected from the keyboard", async () => {
    api();
    stub.answer("GET /api/services/api/logs", 200, { data: fx.logEntries().slice(0, 30), total: 30 });
    const page = await dashboard();
    await menuItem(page, "api", "View Logs");
    const sheet = page.getByRole("dialog", { name: "Service logs" });
    await sheet.getByTestId("log-count").getByText("30 lines").waitFor();
    await page.waitForFunction(() => document.activeElement?.closest('[role="dialog"]'));
    assert.equal((await focused(page)).dialog, "Service logs");
    // More presses than the sheet has controls, both ways round.
    for (const [key, times] of [["Tab", 30], ["Shift+Tab", 10]]) {
      for (let i = 0; i < times; i++) {
        await page.keyboard.press(key);
        assert.equal((await focused(page)).dialog, "Service logs", `after ${i + 1} × ${key}`);
      }
    }

    // The lines are a listbox: arrows move, Space selects, Shift extends.
    const list = sheet.getByRole("listbox", { name: "Log lines of api" });
    assert.equal(await list.getByRole("option").count(), 30);
    await list.focus();
    for (const key of ["Home", "ArrowDown", "ArrowDown", "Space", "Shift+ArrowDown", "Shift+ArrowDown"]) await page.keyboard.press(key);
    await sheet.getByText("Selected: 3").waitFor();
    assert.deepEqual(
      await list.getByRole("option", { selected: true }).evaluateAll((options) => options.map((o) => o.querySelector('[data-testid="log-number"]').textContent)),
      ["3", "4", "5"],
    );
    assert.equal(await list.getAttribute("aria-activedescendant"), await list.getByRole("option").nth(4).getAttribute("id"));
    await page.keyboard.press("Control+a");
    await sheet.getByText("Selected: 30").waitFor();

    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });
    assert.deepEqual(await focused(page), { name: "Actions for API", dialog: null });
    await page.close();
  });

  it("a confirmation and a JSON view give the focus back to what opened them", async () => {
    api();
    const page = await dashboard();
    // From a card's menu: back to the menu's button.
    await menuItem(page, "site", "Stop");
    await page.getByRole("alertdialog").getByText("Stop Site?").waitFor();
    assert.equal((await focused(page)).dialog, "Stop Site?");
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("alertdialog").waitFor({ state: "detached" });
    await page.waitForFunction(() => document.activeElement !== document.body);
    assert.deepEqual(await focused(page), { name: "Actions for Site", dialog: null });

    // From a button on the card, by keyboard: back to that button.
    const start = card(page, "backup").getByRole("button", { name: "Start", exact: true });
    await start.focus();
    await page.keyboard.press("Enter");
    await page.getByRole("alertdialog").getByText("Start Backup?").waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("alertdialog").waitFor({ state: "detached" });
    await page.waitForFunction(() => document.activeElement !== document.body);
    assert.deepEqual(await focused(page), { name: "Start", dialog: null });
    assert.equal(stub.requests("POST /api/services/backup/start").length, 0);

    // The status bar's manifest view.
    await page.getByRole("button", { name: "View manifest JSON" }).focus();
    await page.keyboard.press("Enter");
    const raw = page.getByRole("dialog", { name: "Raw Manifest JSON" });
    await raw.waitFor();
    await page.waitForFunction(() => document.activeElement?.closest('[role="dialog"]'));
    await page.keyboard.press("Escape");
    await raw.waitFor({ state: "detached" });
    await page.waitForFunction(() => document.activeElement !== document.body);
    assert.deepEqual(await focused(page), { name: "View manifest JSON", dialog: null });
    await page.close();
  });

  it("icon buttons show the page's own hover label, which a click puts away; the status bar's icons are full size", async () => {
    api();
    const page = await dashboard();
    assert.equal(await page.locator("[title]").count(), 0, "no native tooltips");
    const settings = page.getByRole("button", { name: "Refresh all data" });
    await settings.hover();
    await page.getByRole("tooltip").getByText("Refresh all data").waitFor();
    await settings.click();
    await page.getByRole("tooltip").waitFor({ state: "detached" });
    // The status bar's JSON icons are drawn at 16 px, not 12.
    const icon = await page.getByRole("button", { name: "View manifest JSON" }).locator("svg").boundingBox();
    assert.deepEqual([icon.width, icon.height], [16, 16]);
    await page.close();
  });
});

describe("sync card", () => {
  it("reads the sync status while running configured and keeps the last one when stopped", async () => {
    api();
    const page = await dashboard();
    const syncd = card(page, "syncd");
    await syncd.getByTestId("sync-value").getByText("11 Pending").waitFor();
    assert.equal(await syncd.getByTestId("sync-value").getAttribute("data-health"), "degraded");
    await syncd.getByText("✓ Configured").hover();
    await page.getByText("Sync Configuration").waitFor();
    await page.getByText("wss://sync.example.test").waitFor();
    await syncd.getByTestId("sync-value").hover();
    await page.getByText("Sync Status Details").waitFor();
    for (const text of ["1h 2m", "2m ago", "Just now", "active", "idle"]) await page.getByRole("tooltip").getByText(text, { exact: true }).first().waitFor();

    const settled = fx.syncStatus();
    settled.downstream.pendingLogs = 0;
    settled.upstream.queueSize = 0;
    sync.document = settled;
    await syncd.getByTestId("sync-value").getByText("Synced").waitFor({ timeout: 5000 });

    // Stopped: polling ends, the last document stays with "(Last)".
    const list = fx.services(syncServer.address().port);
    list.find((s) => s.name === "syncd").status.state = "Stopped";
    stub.answer("GET /api/services", 200, { data: list, total: list.length });
    await syncd.getByText("Synced (Last)").waitFor({ timeout: 5000 });
    const reads = sync.reads;
    await page.waitForTimeout(3500);
    assert.equal(sync.reads, reads);
    await page.close();
  });

  it("without a sync key shows the setup card", async () => {
    // The service is listed (from its marker) but not in the manifest, so the
    // dashboard stays and shows the unconfigured card.
    const { syncd, ...rest } = fx.manifest.services;
    void syncd;
    api({ overrides: null, manifest: { ...fx.manifest, services: rest } });
    const page = await dashboard();
    const c = card(page, "syncd");
    await c.getByText("Not Configured").waitFor();
    await c.getByText("syncd • Configuration required").waitFor();
    await c.getByText("Configure sync key to enable this service").waitFor();
    assert.equal(await c.getByRole("button", { name: /Actions/ }).count(), 0);
    await c.getByRole("button", { name: "Configure Sync Service" }).click();
    await page.getByRole("dialog").getByRole("heading", { name: "Sign In" }).waitFor();
    assert.equal(new URL(page.url()).pathname, "/");
    assert.equal(sync.reads, 0);
    await page.close();
  });

  it("waits for the overrides read before sending a configured service to its setup", async () => {
    api();
    stub.answer("GET /api/services/overrides", 200, fx.overrides, { delayMs: 1500 });
    const page = await appPage(suite.browser.context);
    await page.goto(`${suite.web.url}/`);
    await card(page, "syncd").getByText("✓ Configured").waitFor({ timeout: 10_000 });
    assert.equal(new URL(page.url()).pathname, "/");
    await page.close();
  });

  it("a manifest with the sync service and no sync key leads to its setup", async () => {
    api({ overrides: null });
    const page = await appPage(suite.browser.context);
    await page.goto(`${suite.web.url}/`);
    await page.waitForURL(/\/configure$/, { timeout: 10_000 });
    await page.close();
  });
});
