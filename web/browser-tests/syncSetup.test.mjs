// The sync set-up in Debian's chromium against the loopback stand-ins of the
// control API and of the remote account service: the sign-in form's checks
// and failures, the organization picker, the overrides written for the sync
// service (merged with the other services' overrides), the restart or start
// that follows, the set-up dialog of the sync card, and the encryption key
// that is never shown.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { appPage, browserSuite, ControlApiStub } from "./harness.mjs";
import { AccountServiceStub, TOKEN, USER } from "./accountService.mjs";
import * as fx from "./fixtures.mjs";

const dist = fileURLToPath(new URL("../dist", import.meta.url));
const artefacts = process.env.ZORVANE_TEST_ARTEFACTS ?? fileURLToPath(new URL("../../build/test-artefacts", import.meta.url));
// The key the interface was built with: the key file's, else the default.
const keyFile = process.env.ZORVANE_SYNC_ENCRYPTION_KEY_FILE;
const KEY = keyFile
  ? readFileSync(keyFile, "utf8").trim()
  : "1::1::292CCEC572F35E3E8C0454E094562A4135EC27288295EC5FF4914048BEF3E631::8B4EE290F064130A81B207C2ACF4078A";
const ENC = ["ENC_BILLING_INVOICES", "ENC_BILLING_ITEMS", "ENC_BILLING_PAYMENTS", "ENC_MEDICAL_RECORDS", "ENC_PERSONAL_DETAILS"];
const PASSWORD = "correct horse battery";

const stub = new ControlApiStub();
const accounts = new AccountServiceStub();

// Overrides of other services that a sync set-up must keep.
const OTHERS = { api: { env: { API_TOKEN: "tok-123", MODE: "prod" } }, site: { args: ["--verbose"], args_merge_strategy: "replace" } };

function api({ orchestrator = "running", overrides = { ...OTHERS, ...fx.overrides } } = {}) {
  stub.answer("GET /api/orchestrator/status", 200, fx.orchestrator(orchestrator));
  const list = fx.services(1);
  stub.answer("GET /api/services", 200, { data: list, total: list.length });
  stub.answer("GET /api/manifest", 200, fx.manifest);
  if (overrides) stub.answer("GET /api/services/overrides", 200, overrides);
  // The written document becomes the stored one.
  stub.answer("POST /api/services/overrides", 204, undefined, {
    onRequest: (r) => stub.answer("GET /api/services/overrides", 200, JSON.parse(r.body)),
  });
  stub.answer("POST /api/services/syncd/restart", 204);
  stub.answer("POST /api/orchestrator/start", 204);
}

async function page(path) {
  const p = await appPage(suite.browser.context);
  p.consoleText = [];
  p.on("console", (m) => p.consoleText.push(m.text()));
  await p.goto(`${suite.web.url}${path}`);
  return p;
}

// Points the form at the stand-in (Advanced) and signs in.
async function signIn(p, { email = USER.email, password = PASSWORD, apiServer = accounts.url } = {}) {
  if (!(await p.getByLabel("API Server").isVisible())) await p.getByRole("button", { name: "Advanced" }).click();
  await p.getByLabel("API Server").fill(apiServer);
  await p.getByLabel("Email").fill(email);
  await p.getByPlaceholder("Enter your password").fill(password);
  await p.getByRole("button", { name: "Sign In" }).click();
}

const heading = (p, title) => p.getByRole("heading", { name: title }).waitFor();
const written = () => stub.requests("POST /api/services/overrides").map((r) => JSON.parse(r.body));

const suite = browserSuite(stub, dist, { extras: [accounts] });

describe("sign-in form", () => {
  it("checks the fields before anything is sent, and an edit clears its message", async () => {
    api();
    const p = await page("/configure");
    await heading(p, "Sign In");
    await p.getByText("Sign in to configure sync for this device").waitFor();
    assert.equal(await p.getByLabel("Email").evaluate((el) => el === document.activeElement), true, "the e-mail field has the focus");
    await p.getByRole("button", { name: "Sign In" }).click();
    await p.getByText("Email is required").waitFor();
    await p.getByText("Password is required").waitFor();
    await p.getByLabel("Email").fill(" user@x.io");
    await p.getByText("Email is required").waitFor({ state: "detached" });
    await p.getByText("Password is required").waitFor();
    await p.getByPlaceholder("Enter your password").fill(PASSWORD);
    await p.getByRole("button", { name: "Sign In" }).click();
    await p.getByText("Please enter a valid email address").waitFor();
    // The eye button shows the password as text and is skipped by Tab.
    await p.getByRole("button", { name: "Show password" }).click();
    assert.equal(await p.getByPlaceholder("Enter your password").getAttribute("type"), "text");
    assert.equal(await p.getByRole("button", { name: "Hide password" }).getAttribute("tabindex"), "-1");
    assert.equal(accounts.log.length, 0);
    await p.close();
  });

  it("derives the sync server from the API server, keeping IP literals and loopback hosts", async () => {
    api();
    const p = await page("/configure");
    await p.getByRole("button", { name: "Advanced" }).click();
    assert.equal(await p.getByLabel("API Server").inputValue(), "https://accounts.zorvane.app");
    assert.equal(await p.getByLabel("Sync Server").inputValue(), "https://sync.zorvane.app");
    await p.getByText("Auto-derived from API server").waitFor();
    const cases = [
      ["https://api.example.com:8443/v1", "https://sync.example.com:8443"],
      ["http://127.0.0.1:4100", "http://127.0.0.1:4100"],
      ["http://localhost:4100", "http://localhost:4100"],
    ];
    for (const [apiServer, syncServer] of cases) {
      await p.getByLabel("API Server").fill(apiServer);
      assert.equal(await p.getByLabel("Sync Server").inputValue(), syncServer, apiServer);
    }
    await p.close();
  });

  it("reports each failed sign-in under Login Failed and stays at the sign-in step", async () => {
    api();
    const p = await page("/configure");
    const cases = [
      [{ signIn: "message" }, "Invalid email or password", true],
      [{ signIn: "html" }, "Unauthorized", true],
      [{ signIn: "no-token" }, "Authentication token not received", true],
      [{ organizations: "fail" }, "Failed to fetch organizations: Internal Server Error", true],
      // Memberships with a bare id or null leave no organization; no toast.
      [{ organizations: "none" }, "No organizations found for this account", false],
    ];
    for (const [scenario, message, toast] of cases) {
      Object.assign(accounts.scenario, { signIn: "ok", organizations: "several" }, scenario);
      await signIn(p);
      const alert = p.getByRole("alert").filter({ hasText: "Login Failed" });
      await alert.getByText(message, { exact: true }).waitFor();
      await heading(p, "Sign In");
      const toasts = await p.locator("[data-sonner-toast]").filter({ hasText: message }).count();
      assert.equal(toasts > 0, toast, `${message}: toast`);
    }
    // The sign-in went to the stand-in with the e-mail trimmed and the password as typed.
    const sent = JSON.parse(accounts.requests("POST /auth/sign-in/email")[0].body);
    assert.deepEqual(sent, { email: USER.email, password: PASSWORD });
    await p.close();
  });

  it("refuses to send the password anywhere but https or this machine", async () => {
    api();
    const p = await page("/configure");
    const outgoing = [];
    p.on("request", (r) => outgoing.push(r.url()));
    for (const apiServer of ["http://accounts.example.test", "http://192.168.1.20:4100", "ftp://accounts.example.test"]) {
      await signIn(p, { apiServer });
      await p.getByRole("alert").getByText("The API server must be an https:// address (http:// only for this machine); nothing was sent").waitFor();
    }
    assert.deepEqual(outgoing.filter((u) => !u.startsWith(suite.web.url) && !u.includes(":7333")), []);
    assert.equal(accounts.log.length, 0);
    await p.close();
  });
});

describe("organization picker", () => {
  it("preselects the only organization; back returns to the sign-in step", async () => {
    api();
    accounts.scenario.organizations = "one";
    const p = await page("/configure");
    await signIn(p);
    await heading(p, "Select Organization");
    await p.getByText("Choose which organization to sync with").waitFor();
    const orgs = p.getByTestId("organization");
    assert.equal(await orgs.count(), 1);
    assert.equal(await orgs.first().getAttribute("aria-pressed"), "true");
    await orgs.first().getByText("Clinic", { exact: true }).waitFor();
    assert.equal(await p.getByRole("button", { name: "Continue" }).isEnabled(), true);
    // The organizations were asked for with the user's id and the token.
    const read = accounts.requests("GET /organization-members")[0];
    assert.equal(read.query, "uid=user%201%2Fa&$expand=organization");
    assert.equal(read.headers.authorization, `Bearer ${TOKEN}`);
    await p.getByRole("button", { name: "Back" }).click();
    await heading(p, "Sign In");
    await p.close();
  });
});

describe("configuration", () => {
  for (const [orchestrator, route, toast] of [
    ["running", "POST /api/services/syncd/restart", "Syncd service configured for Beta Labs"],
    ["stopped", "POST /api/orchestrator/start", "Starting services..."],
  ]) {
    it(`writes the sync overrides beside the others, then ${orchestrator === "running" ? "restarts the sync service" : "starts the orchestrator"} and goes to the dashboard`, async () => {
      api({ orchestrator });
      const p = await page("/configure");
      await signIn(p);
      await heading(p, "Select Organization");
      assert.equal(await p.getByTestId("organization").count(), 3, "bare ids and nulls are left out");
      assert.equal(await p.getByRole("button", { name: "Continue" }).isEnabled(), false);
    mkdirSync(artefacts, { recursive: true });
    await p.screenshot({ path: join(artefacts, "sync-setup.png"), fullPage: true });
      await p.getByTestId("organization").filter({ hasText: "Beta Labs" }).click();
      await p.getByRole("button", { name: "Continue" }).click();
      await p.getByText("Sync configuration saved").waitFor();
      await p.getByText(toast).waitFor();
      await p.waitForURL(`${suite.web.url}/`);
      assert.equal(stub.requests(route).length, 1, route);
      // While the sync service starts with its new settings (its status
      // cannot be read yet) its card says so instead of "Unknown".
      const syncValue = p.locator('[data-testid="service-card"][data-service="syncd"]').getByTestId("sync-value");
      await syncValue.getByText("Restarting").waitFor();
      assert.equal(await syncValue.getAttribute("data-health"), "restarting");

      assert.deepEqual(JSON.parse(accounts.requests("POST /system-velmariks")[0].body), { organization: "org-b" });
      assert.equal(accounts.requests("POST /system-velmariks")[0].headers.authorization, `Bearer ${TOKEN}`);
      const [doc] = written();
      const { syncd, ...others } = doc;
      assert.deepEqual(others, OTHERS, "other services' overrides are kept");
      assert.equal(syncd.env.SYNC_KEY, "client-1");
      assert.equal(syncd.env.SYNC_ORGANIZATION, "org-b-slug");
      assert.equal(syncd.env.SYNC_REMOTE_URI, accounts.url, "a loopback IP address is kept as the sync server");
      assert.match(syncd.env.SYNC_INSTANCE_ID, /^[A-Za-z0-9_-]{21}$/);
      for (const name of ENC) assert.equal(syncd.env[name], KEY, name);
      assert.deepEqual(Object.keys(syncd.env).sort(), ["SYNC_INSTANCE_ID", "SYNC_KEY", "SYNC_ORGANIZATION", "SYNC_REMOTE_URI", ...ENC].sort());
      assert.equal(syncd.env_merge_strategy, "merge");
      assert.deepEqual(syncd.args, []);
      assert.equal(syncd.args_merge_strategy, "merge");
      // Neither the token nor the password reached the control API.
      for (const r of stub.log) assert.ok(!r.body.includes(TOKEN) && !r.body.includes(PASSWORD), `${r.method} ${r.path}`);
      await p.close();
    });
  }

  it("a failure returns to the organization picker; running it again makes a new client and instance id", async () => {
    api();
    const p = await page("/configure");
    await signIn(p);
    await heading(p, "Select Organization");
    await p.getByTestId("organization").first().click();

    accounts.scenario.client = "fail";
    await p.getByRole("button", { name: "Continue" }).click();
    await p.getByText("Client limit reached").waitFor();
    await heading(p, "Select Organization");
    assert.equal(written().length, 0);

    // Written, but the restart is refused: reported, back at the picker.
    accounts.scenario.client = "ok";
    stub.answer("POST /api/services/syncd/restart", 409, { error: "Failed to restart service: busy" });
    await p.getByRole("button", { name: "Continue" }).click();
    await p.getByText("Sync configuration saved").waitFor();
    await p.getByText("Conflict", { exact: true }).waitFor();
    await heading(p, "Select Organization");
    assert.equal(await p.getByText("Conflict").count(), 1, "the picker shows no error text");

    stub.answer("POST /api/services/syncd/restart", 204);
    await p.getByRole("button", { name: "Continue" }).click();
    await p.waitForURL(`${suite.web.url}/`);
    const [first, second] = written();
    assert.equal(first.syncd.env.SYNC_KEY, "client-1");
    assert.equal(second.syncd.env.SYNC_KEY, "client-2");
    assert.notEqual(first.syncd.env.SYNC_INSTANCE_ID, second.syncd.env.SYNC_INSTANCE_ID);
    assert.deepEqual(Object.keys(second).sort(), ["api", "site", "syncd"]);
    await p.close();
  });
});

describe("set-up dialog", () => {
  const card = (p) => p.locator('[data-testid="service-card"][data-service="syncd"]');

  it("opens from Reconfigure, restarts the sync service and closes; closing it resets the flow", async () => {
    api();
    const p = await page("/");
    await card(p).getByText("✓ Configured").waitFor();
    const reconfigure = async () => {
      await card(p).getByRole("button", { name: "Actions for Sync" }).click();
      await p.getByRole("menuitem", { name: "Reconfigure" }).click();
      await p.getByRole("alertdialog").getByText("Confirm Reconfiguration").waitFor();
      await p.getByRole("button", { name: "Continue" }).click();
      await p.getByRole("dialog").getByRole("heading", { name: "Sign In" }).waitFor();
    };
    await reconfigure();
    const dialog = p.getByRole("dialog");
    await signIn(p);
    await dialog.getByRole("heading", { name: "Select Organization" }).waitFor();
    await dialog.getByTestId("organization").first().click();
    // Closing drops everything: step, organizations, the changed API server.
    await p.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await reconfigure();
    await dialog.getByRole("button", { name: "Advanced" }).click();
    assert.equal(await dialog.getByLabel("API Server").inputValue(), "https://accounts.zorvane.app");
    assert.equal(await dialog.getByLabel("Sync Server").inputValue(), "https://sync.zorvane.app");
    assert.equal(await dialog.getByLabel("Email").inputValue(), "");

    await signIn(p);
    await dialog.getByTestId("organization").filter({ hasText: "Gamma Group" }).click();
    await dialog.getByRole("button", { name: "Continue" }).click();
    await p.getByText("Syncd service configured for Gamma Group").waitFor();
    await dialog.waitFor({ state: "detached" });
    assert.equal(new URL(p.url()).pathname, "/");
    assert.equal(stub.requests("POST /api/services/syncd/restart").length, 1);
    assert.equal(stub.requests("POST /api/orchestrator/start").length, 0);
    assert.equal(written()[0].syncd.env.SYNC_ORGANIZATION, "org-c-slug");

    // The key is never shown: masked in the overrides view even when revealed.
    await p.getByRole("button", { name: "View overrides JSON" }).click();
    const view = p.getByRole("dialog", { name: "Service Overrides JSON" });
    await view.getByText("3 service(s) with overrides").waitFor();
    await view.getByRole("button", { name: "Reveal secrets" }).click();
    const tree = await view.getByTestId("json-tree").textContent();
    assert.ok(tree.includes("tok-123"), "other secrets are revealed");
    assert.ok(!tree.includes(KEY) && tree.includes(`"ENC_MEDICAL_RECORDS": "${fx.MASK}"`), tree);
    assert.ok(!(await p.locator("body").innerText()).includes(KEY));
    for (const line of p.consoleText) assert.ok(!line.includes(KEY) && !line.includes(PASSWORD) && !line.includes(TOKEN), line);
    await p.close();
  });
});
