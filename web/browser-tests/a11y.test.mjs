// axe-core over every page and state of the interface a user meets, in the
// light and in the dark palette: landmarks, headings, names and roles, and
// the contrast of every text (WCAG AA, 4.5:1). Each scene is built against
// the loopback stand-in of the control API, then axe runs in the page and
// the test fails with every rule broken and the elements that break it.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { appPage, browserSuite, ControlApiStub } from "./harness.mjs";
import * as fx from "./fixtures.mjs";

const dist = fileURLToPath(new URL("../dist", import.meta.url));
const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const STATUS = "GET /api/orchestrator/status";

const stub = new ControlApiStub();
const suite = browserSuite(stub, dist);

function api({ orchestrator = "running", manifest = fx.manifest, overdue = false } = {}) {
  stub.answer(STATUS, 200, fx.orchestrator(orchestrator));
  // The sync service's status endpoint is not served here: its card says so.
  const list = fx.services(1);
  // The worker's restart past its time: the overdue badges.
  if (overdue) list.find((s) => s.name === "worker").status.restart.next_eligible = new Date(Date.now() - 90_000).toISOString();
  stub.answer("GET /api/services", 200, { data: list, total: list.length });
  if (manifest) stub.answer("GET /api/manifest", 200, manifest);
  stub.answer("GET /api/services/overrides", 200, fx.overrides);
  stub.answer("GET /api/services/api/logs", 200, { data: fx.logEntries().slice(0, 40), total: 40 });
}

const dashboard = async (page) => {
  await page.goto(`${suite.web.url}/`);
  await page.getByText("Monitor and manage your services").waitFor();
  await page.locator('[data-testid="service-card"]').first().waitFor();
};
const card = (page, name) => page.locator(`[data-testid="service-card"][data-service="${name}"]`);
const openMenu = async (page, name, label) => {
  await card(page, name).getByRole("button", { name: `Actions for ${label}` }).click();
  await page.getByRole("menu").waitFor();
};

// Each scene: its name and how to bring the page there.
const scenes = [
  ["dashboard, an overdue restart, a hover label open", async (page) => {
    api({ overdue: true });
    await dashboard(page);
    await card(page, "worker").getByText("Show More").click();
    await card(page, "worker").getByText("Automatic restart will be attempted").waitFor();
    await page.getByText("1 restart pending").hover();
    await page.getByRole("tooltip").waitFor();
  }],
  ["dashboard, a card's menu open", async (page) => {
    api();
    await dashboard(page);
    await openMenu(page, "site", "Site");
  }],
  ["dashboard, the log sheet", async (page) => {
    api();
    await dashboard(page);
    await openMenu(page, "api", "API");
    await page.getByRole("menuitem", { name: "View Logs" }).click();
    await page.getByRole("dialog", { name: "Service logs" }).getByText("40 lines").waitFor();
  }],
  ["dashboard, a service's JSON view", async (page) => {
    api();
    await dashboard(page);
    await openMenu(page, "api", "API");
    await page.getByRole("menuitem", { name: "View JSON" }).click();
    await page.getByRole("dialog", { name: "Service JSON - API" }).getByTestId("json-tree").waitFor();
  }],
  ["dashboard, a confirmation", async (page) => {
    api();
    await dashboard(page);
    await openMenu(page, "cache", "Cache");
    await page.getByRole("menuitem", { name: "Start" }).click();
    await page.getByRole("alertdialog").waitFor();
  }],
  ["dashboard, the access dialog", async (page) => {
    api();
    await dashboard(page);
    await card(page, "site").getByRole("button", { name: "Site", exact: true }).click();
    await page.getByRole("dialog", { name: "Open Site" }).waitFor();
  }],
  ["dashboard, orchestrator stopped", async (page) => {
    api({ orchestrator: "stopped" });
    await dashboard(page);
    await page.getByPlaceholder("Search services by name, label, or description...").fill("nothing matches this");
    await page.getByText("Start the orchestrator to see your services.").waitFor();
  }],
  ["settings, orchestrator running", async (page) => {
    api();
    await page.goto(`${suite.web.url}/settings`);
    await page.getByText("Stop the orchestrator to access reset operations").waitFor();
  }],
  ["settings, the restart confirmation", async (page) => {
    api();
    await page.goto(`${suite.web.url}/settings`);
    await page.getByRole("button", { name: "Restart Orchestrator" }).click();
    await page.getByRole("alertdialog").waitFor();
  }],
  ["settings, orchestrator stopped", async (page) => {
    api({ orchestrator: "stopped" });
    await page.goto(`${suite.web.url}/settings`);
    await page.getByRole("button", { name: "Start Orchestrator" }).waitFor();
    await page.getByRole("textbox", { name: "Manifest URL" }).fill("https://m.example.test/other.json");
  }],
  ["sync set-up, the form's checks", async (page) => {
    api();
    await page.goto(`${suite.web.url}/configure`);
    await page.getByRole("button", { name: "Advanced" }).click();
    await page.getByRole("button", { name: "Sign In" }).click();
    await page.getByText("Email is required").waitFor();
  }],
  ["first start, the default manifest failed", async (page) => {
    stub.answer(STATUS, 200, { status: "running", version: "0.1.0" });
    stub.answer("GET /api/services", 200, { data: [], total: 0 });
    stub.answer("POST /api/manifest/url", 500, { error: "Failed to set manifest from URL: Network error: Could not resolve host" });
    await page.goto(`${suite.web.url}/`);
    await page.getByText("The default configuration could not be loaded.").waitFor({ timeout: 10_000 });
    // Past the toast, which fades in over the page.
    await page.locator("[data-sonner-toast]").first().waitFor();
    await page.evaluate(() => document.querySelectorAll("[data-sonner-toast]").forEach((t) => t.remove()));
  }],
  ["the status read answers an error", async (page) => {
    api();
    stub.answer(STATUS, 200, fx.orchestrator(), { onRequest: () => stub.answer(STATUS, 500, { error: "Failed to read the status" }) });
    await page.goto(`${suite.web.url}/`);
    await page.getByRole("heading", { name: "Initialization Error" }).waitFor({ timeout: 15_000 });
  }],
  ["waiting for the control API", async (page) => {
    stub.answer(STATUS, 503, {});
    await page.goto(`${suite.web.url}/`);
    await page.getByText("Starting Zorvane service...").waitFor();
  }],
  // Outside the application's window (in a browser) the pages show at once.
  ["a path that is no page", async (page) => {
    stub.answer(STATUS, 503, {});
    await page.goto(`${suite.web.url}/nope`);
    await page.getByText("Not Found", { exact: true }).waitFor();
  }, { shell: false }],
];

async function violations(page) {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({
      rule: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary.split("\n").slice(1).join(" ").trim()}`),
    }));
  });
}

describe("accessibility", () => {
  it("every page and state breaks no axe rule, in the light and in the dark palette", async () => {
    const failures = [];
    for (const [name, build, { shell = true } = {}] of scenes) {
      stub.answers.clear();
      const page = shell ? await appPage(suite.browser.context) : await suite.browser.context.newPage();
      await page.setViewportSize({ width: 1280, height: 800 });
      try {
        await build(page);
        // The palette follows the system's colour scheme while the page stays.
        for (const palette of ["light", "dark"]) {
          await page.emulateMedia({ colorScheme: palette });
          await page.waitForFunction((dark) => matchMedia("(prefers-color-scheme: dark)").matches === dark, palette === "dark");
          for (const v of await violations(page)) failures.push(`${name}, ${palette}: ${v.rule} (${v.impact})\n    ${v.nodes.join("\n    ")}`);
        }
      } finally {
        await page.close();
      }
    }
    assert.deepEqual(failures, [], `\n${failures.join("\n")}`);
  });
});
