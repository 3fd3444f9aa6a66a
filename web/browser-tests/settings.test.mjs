// The settings page in Debian's chromium against the loopback stand-in of the
// control API: which controls are disabled when, each confirmation with its
// route and toast, and the manifest URL update.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { appPage, browserSuite, ControlApiStub } from "./harness.mjs";
import * as fx from "./fixtures.mjs";

const dist = fileURLToPath(new URL("../dist", import.meta.url));
const artefacts = process.env.ZORVANE_TEST_ARTEFACTS ?? fileURLToPath(new URL("../../build/test-artefacts", import.meta.url));
const DEFAULT_URL = "https://downloads.zorvane.app/zorvane/manifests/velmarik.json";
const STATUS = "GET /api/orchestrator/status";

const stub = new ControlApiStub();

// The status follows the start and stop routes, as the real API's would.
function api({ orchestrator = "running", manifest = fx.manifest } = {}) {
  const setState = (state) => stub.answer(STATUS, 200, fx.orchestrator(state));
  setState(orchestrator);
  const list = fx.services(1);
  stub.answer("GET /api/services", 200, { data: list, total: list.length });
  stub.answer("GET /api/manifest", 200, manifest);
  stub.answer("GET /api/services/overrides", 200, fx.overrides);
  stub.answer("POST /api/orchestrator/start", 204, undefined, { onRequest: () => setState("running") });
  stub.answer("POST /api/orchestrator/stop", 204, undefined, { onRequest: () => setState("stopped") });
  stub.answer("POST /api/orchestrator/restart", 204);
  for (const reset of ["reset_cache", "reset_database", "reset_data"]) stub.answer(`POST /api/orchestrator/${reset}`, 204);
  return setState;
}

async function settings() {
  const p = await appPage(suite.browser.context);
  p.consoleText = [];
  p.on("console", (m) => p.consoleText.push(m.text()));
  await p.goto(`${suite.web.url}/settings`);
  await p.getByText("Danger Zone").waitFor();
  return p;
}

const button = (p, name) => p.getByRole("button", { name, exact: true });
const confirmIn = (p, name) => p.getByRole("alertdialog").getByRole("button", { name, exact: true });

const suite = browserSuite(stub, dist);

describe("settings page", () => {
  it("while running disables the update and the resets; stopping from the page enables them", async () => {
    api();
    const p = await settings();
    await p.getByText("Configure your Zorvane application").waitFor();
    // The field starts at the default URL, not at the active source.
    assert.equal(await p.getByRole("textbox", { name: "Manifest URL" }).inputValue(), DEFAULT_URL);
    await p.getByText("Current version:").first().waitFor();
    assert.equal(await button(p, "Update Manifest").isDisabled(), true);
    await p.getByText("Stop the orchestrator first to update the manifest").waitFor();
    await p.getByText("Stop the orchestrator and all running services. This will terminate all active processes.").waitFor();
    for (const name of ["Reset Cache", "Reset Database", "Reset All Data"]) assert.equal(await button(p, name).isDisabled(), true, name);
    await p.getByText("Stop the orchestrator to access reset operations").waitFor();
    assert.equal(await button(p, "Start Orchestrator").count(), 0);
    mkdirSync(artefacts, { recursive: true });
    await p.screenshot({ path: join(artefacts, "settings.png"), fullPage: true });

    await button(p, "Stop Orchestrator").click();
    const dialog = p.getByRole("alertdialog");
    await dialog.getByText("Stop Orchestrator?").waitFor();
    await dialog.getByText("Warning: This will stop the orchestrator and all running services.").waitFor();
    await dialog.getByText("All 8 services (3 currently running) will be terminated. This action cannot be undone automatically.").waitFor();
    await confirmIn(p, "Stop Orchestrator").click();
    await p.getByText("Orchestrator stopped successfully").waitFor();
    await button(p, "Start Orchestrator").waitFor();
    await p.getByText("Start the orchestrator to begin managing services according to the current manifest.").waitFor();
    for (const name of ["Reset Cache", "Reset Database", "Reset All Data", "Update Manifest"]) assert.equal(await button(p, name).isEnabled(), true, name);
    assert.equal(await p.getByText("Stop the orchestrator to access reset operations").count(), 0);
    assert.equal(stub.requests("POST /api/orchestrator/stop").length, 1);
    await p.close();
  });

  it("compares the field as typed with the current source; its reset button puts the default back", async () => {
    api({ orchestrator: "stopped", manifest: { ...fx.manifest, source: DEFAULT_URL } });
    const p = await settings();
    const field = p.getByRole("textbox", { name: "Manifest URL" });
    await p.getByText("This URL is already the current manifest source").waitFor();
    assert.equal(await button(p, "Update Manifest").isDisabled(), true);
    assert.equal(await button(p, "Reset to default manifest URL").count(), 0);
    const cases = [
      [`  ${DEFAULT_URL} `, true],
      ["", false],
      ["   ", false],
      ["https://m.example.test/other.json", true],
    ];
    for (const [text, enabled] of cases) {
      await field.fill(text);
      assert.equal(await button(p, "Update Manifest").isEnabled(), enabled, JSON.stringify(text));
      assert.equal(await p.getByText("This URL is already the current manifest source").count(), 0);
    }
    await button(p, "Reset to default manifest URL").click();
    assert.equal(await field.inputValue(), DEFAULT_URL);
    assert.equal(await button(p, "Update Manifest").isDisabled(), true);
    await p.close();
  });

  it("asks before each orchestrator action, calls its route only when confirmed and reports it", async () => {
    const setState = api({ orchestrator: "stopped" });
    const p = await settings();
    // Cancel only closes.
    await button(p, "Reset All Data").click();
    await p.getByRole("alertdialog").getByRole("button", { name: "Cancel" }).click();
    await p.getByRole("alertdialog").waitFor({ state: "detached" });
    await p.waitForTimeout(200);
    assert.equal(stub.requests("POST /api/orchestrator/reset_data").length, 0);

    const cases = [
      ["stopped", "Reset Cache", "Reset Cache?", "This will reset the orchestrator cache.", "reset_cache", "Cache reset successfully"],
      ["stopped", "Reset Database", "Reset Database?", "Warning: This will reset the orchestrator database.", "reset_database", "Database reset successfully"],
      ["stopped", "Reset All Data", "Reset All Data?", "DANGER: This will reset all orchestrator data.", "reset_data", "All data reset successfully"],
      ["stopped", "Start Orchestrator", "Start Orchestrator?", "Services will be started according to the current manifest configuration.", "start", "Orchestrator started successfully"],
      ["running", "Restart Orchestrator", "Restart Orchestrator?", "This will stop and restart the orchestrator along with all running services.", "restart", "Orchestrator restarted successfully"],
    ];
    for (const [state, name, title, text, route, toast] of cases) {
      setState(state);
      await button(p, name).waitFor();
      await button(p, name).click();
      const dialog = p.getByRole("alertdialog");
      await dialog.getByText(title).waitFor();
      await dialog.getByText(text, { exact: false }).waitFor();
      await confirmIn(p, name).click();
      await p.getByText(toast).waitFor();
      assert.equal(stub.requests(`POST /api/orchestrator/${route}`).length, 1, route);
    }
    await p.close();
  });

  it("reports a refused action in an error toast and the console", async () => {
    api({ orchestrator: "stopped" });
    stub.answer("POST /api/orchestrator/reset_data", 409, { error: "Failed to reset data: Cannot reset data while orchestrator is running" });
    const p = await settings();
    await button(p, "Reset All Data").click();
    await confirmIn(p, "Reset All Data").click();
    await p.getByText("Failed to reset data", { exact: true }).waitFor();
    assert.ok(p.consoleText.some((t) => t.startsWith("Failed to reset data:")), p.consoleText.join("\n"));
    assert.equal(await p.getByText("All data reset successfully").count(), 0);
    await p.close();
  });

  it("updates the manifest from the trimmed field, restarting an orchestrator that runs by then", async () => {
    const setState = api({ orchestrator: "stopped" });
    stub.answer("POST /api/manifest/url", 200, { ...fx.manifest, version: "8", source: "https://m.example.test/new.json" });
    const p = await settings();
    await p.getByRole("textbox", { name: "Manifest URL" }).fill("  https://m.example.test/new.json ");
    await button(p, "Update Manifest").click();
    let dialog = p.getByRole("alertdialog");
    await dialog.getByText("Update Manifest?").waitFor();
    await dialog.getByText("This will update the service manifest to:").waitFor();
    await dialog.getByText("Current version: 7").waitFor();
    assert.equal(await dialog.getByText("The orchestrator will be restarted automatically.").count(), 0);
    await confirmIn(p, "Update Manifest").click();
    await p.getByText("Manifest updated successfully").waitFor();
    assert.deepEqual(stub.requests("POST /api/manifest/url").map((r) => JSON.parse(r.body)), [{ url: "https://m.example.test/new.json" }]);
    assert.equal(stub.requests("POST /api/orchestrator/stop").length, 0);
    // The page now holds the new manifest, whose source differs from the field as typed.
    await p.getByText("8", { exact: true }).waitFor();

    // Open while stopped; the orchestrator is running by the time of the confirm.
    await button(p, "Update Manifest").click();
    dialog = p.getByRole("alertdialog");
    setState("running");
    await dialog.getByText("The orchestrator will be restarted automatically.").waitFor({ timeout: 5000 });
    const order = [];
    stub.answer("POST /api/orchestrator/stop", 204, undefined, { onRequest: () => order.push("stop") });
    stub.answer("POST /api/orchestrator/start", 204, undefined, { onRequest: () => order.push("start") });
    await confirmIn(p, "Update Manifest").click();
    await p.getByText("Restarting orchestrator...").waitFor();
    await p.getByText("Orchestrator restarted", { exact: true }).waitFor();
    assert.deepEqual(order, ["stop", "start"]);

    // A refused URL (400) is reported.
    setState("stopped");
    await p.getByText("Stop the orchestrator first to update the manifest").waitFor({ state: "detached", timeout: 5000 });
    stub.answer("POST /api/manifest/url", 400, { error: "URL must start with http:// or https://" });
    await p.getByRole("textbox", { name: "Manifest URL" }).fill("https://m.example.test/broken.json");
    await button(p, "Update Manifest").click();
    await confirmIn(p, "Update Manifest").click();
    await p.getByText("Failed to update manifest", { exact: true }).waitFor();
    assert.ok(p.consoleText.some((t) => t.startsWith("Failed to update manifest:")));
    await p.close();
  });

  it("shows only the header and a spinner while the manifest is read; back goes to the dashboard", async () => {
    api();
    stub.answer("GET /api/manifest", 200, fx.manifest, { delayMs: 1500 });
    const p = await appPage(suite.browser.context);
    await p.goto(`${suite.web.url}/settings`);
    await p.getByRole("status", { name: "Loading" }).waitFor();
    assert.equal(await p.getByText("Danger Zone").count(), 0);
    await p.getByText("Danger Zone").waitFor({ timeout: 5000 });
    await button(p, "Back to Dashboard").click();
    await p.getByText("Monitor and manage your services").waitFor();
    await p.close();
  });
});
