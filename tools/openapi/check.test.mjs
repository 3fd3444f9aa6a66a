// Checks the control API's OpenAPI document and reference page as the server
// answers them, written out by the dump tool (ZORVANE_OPENAPI_DUMP):
// - the document is a valid OpenAPI 3.1 document and every internal
//   reference resolves;
// - every component schema compiles as a JSON Schema 2020-12 schema, in
//   strict mode, with the formats it names known;
// - the reference page pins the viewer's script at the version installed
//   here, with the sha384 digest of that very file (nothing is fetched: the
//   file comes from the locked package in node_modules);
// - the JSON embedded in the page is the document, byte for byte once the
//   escaped "<" are read back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

const dumpTool = process.env.ZORVANE_OPENAPI_DUMP;
assert.ok(dumpTool, "ZORVANE_OPENAPI_DUMP names the dump tool");

const dir = mkdtempSync(join(tmpdir(), "zorvane-openapi-"));
const documentPath = join(dir, "openapi.json");
const pagePath = join(dir, "docs.html");
execFileSync(dumpTool, [documentPath, pagePath]);
const documentText = readFileSync(documentPath, "utf8");
const pageText = readFileSync(pagePath, "utf8");
rmSync(dir, { recursive: true, force: true });
const document = JSON.parse(documentText);

test("the document is a valid OpenAPI 3.1 document whose references resolve", async () => {
  const validator = new Validator();
  const result = await validator.validate(structuredClone(document));
  assert.deepEqual(result.errors ?? [], []);
  assert.equal(result.valid, true);
  assert.equal(validator.version, "3.1");
  assert.doesNotThrow(() => validator.resolveRefs());
});

test("every component schema compiles in strict mode", () => {
  const ajv = new Ajv2020({ strict: true, allErrors: true });
  addFormats(ajv);
  // The holder of the schemas is not itself a schema; each one compiles on
  // its own, references resolving inside the holder.
  ajv.addKeyword("components");
  ajv.addSchema({ $id: "urn:zorvane:openapi", components: document.components });
  const names = Object.keys(document.components.schemas);
  assert.equal(names.length, 32);
  for (const name of names) {
    const validate = ajv.getSchema(`urn:zorvane:openapi#/components/schemas/${name}`);
    assert.ok(validate, name);
  }
  const entries = ajv.getSchema("urn:zorvane:openapi#/components/schemas/PaginatedResponse_LogEntry");
  const page = { data: [{ timestamp: "2026-01-02T03:04:05Z", level: "info", message: "up", source: "stdout" }], total: 1 };
  assert.equal(entries(page), true, JSON.stringify(entries.errors));
  assert.equal(entries({ data: [], total: -1 }), false);
});

test("the page pins the installed viewer script by its digest", () => {
  const viewerDir = new URL("./node_modules/@scalar/api-reference/", import.meta.url);
  const viewer = JSON.parse(readFileSync(new URL("package.json", viewerDir), "utf8"));
  const file = readFileSync(new URL("dist/browser/standalone.js", viewerDir));
  const digest = `sha384-${createHash("sha384").update(file).digest("base64")}`;
  const script = pageText.match(/<script src="([^"]*)" integrity="([^"]*)" crossorigin="anonymous"><\/script>/);
  assert.ok(script, "the viewer's script element");
  assert.equal(script[1], `https://cdn.jsdelivr.net/npm/${viewer.name}@${viewer.version}/dist/browser/standalone.js`);
  assert.equal(script[2], digest);
});

test("the page embeds the document", () => {
  const embedded = pageText.match(/<script id="api-reference" type="application\/json">([^<]*)<\/script>/);
  assert.ok(embedded, "the document's script element");
  assert.equal(embedded[1].replaceAll("\\u003c", "<"), documentText);
  assert.deepEqual(JSON.parse(embedded[1]), document);
});
