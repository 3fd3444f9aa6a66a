import { describe, expect, it } from "vitest";
import { localTimesIn, urlPieces } from "./text";

// The test's own formatter, the time in UTC, so that the cases do not depend
// on the machine's time zone or locale.
const iso = (ms: number) => `<${new Date(ms).toISOString()}>`;

describe("times inside a message", () => {
  it.each([
    ["exited with code 1 at 2026-12-16T23:59:01.123456789Z", "exited with code 1 at <2026-12-16T23:59:01.123Z>"],
    ["killed by signal SIGKILL at 2026-03-04T09:15:40Z", "killed by signal SIGKILL at <2026-03-04T09:15:40.000Z>"],
    ["at 2026-03-04T11:15:40+02:00", "at <2026-03-04T09:15:40.000Z>"],
    ["at 2026-03-04T11:15:40+0200", "at <2026-03-04T09:15:40.000Z>"],
    ["from 2026-01-01T00:00:00Z to 2026-01-01T00:00:05.5Z.", "from <2026-01-01T00:00:00.000Z> to <2026-01-01T00:00:05.500Z>."],
    ["a 13th month stays: 2026-13-01T00:00:00Z", "a 13th month stays: 2026-13-01T00:00:00Z"],
    ["no zone stays: 2026-01-01T00:00:00", "no zone stays: 2026-01-01T00:00:00"],
    ["no time at all", "no time at all"],
  ])("%j", (text, shown) => {
    expect(localTimesIn(text, iso)).toBe(shown);
  });

  it("uses the page's local date and time by default", () => {
    const ms = Date.parse("2026-12-16T23:59:01.123Z");
    expect(localTimesIn("at 2026-12-16T23:59:01.123456789Z")).toBe(`at ${new Date(ms).toLocaleString()}`);
  });
});

describe("line breaks in a URL", () => {
  it.each([
    ["https://downloads.zorvane.app/zorvane/manifests/velmarik.json", ["https://", "downloads", ".zorvane", ".app/", "zorvane/", "manifests/", "velmarik", ".json"]],
    ["http://h:8080/a?x=1&y=2#top", ["http://", "h:8080/", "a", "?x", "=1", "&y", "=2", "#top"]],
    ["/home/user/manifest.json", ["/", "home/", "user/", "manifest", ".json"]],
    ["plain", ["plain"]],
    ["", []],
  ])("%j", (url, pieces) => {
    expect(urlPieces(url)).toEqual(pieces);
    expect(urlPieces(url).join("")).toBe(url);
  });
});
