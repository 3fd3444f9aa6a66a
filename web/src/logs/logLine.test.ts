import { describe, expect, it } from "vitest";
import { countLevels, displayMessage, filterLines, normaliseLevel, toLogLine } from "./logLine";
import { keySelection, nextSelection, selectedText, type ListKey } from "./selection";

describe("log line", () => {
  it.each([
    ["ERROR", "error"],
    ["Warn", "warn"],
    ["WARNING", "warn"],
    ["info", "info"],
    ["DEBUG", "debug"],
    ["trace", "trace"],
    ["fatal", "unknown"],
    ["", "unknown"],
    [undefined, "unknown"],
  ])("level %j counts as %s", (level, expected) => {
    expect(normaliseLevel(level)).toBe(expected);
  });

  it.each([
    ['{"name":"api","msg":"ready","pid":7,"hostname":"h1"}', "[api] ready (pid: 7, host: h1)"],
    ['{"message":"up","pid":3}', "up (pid: 3)"],
    ['{"msg":"a","message":"b"}', "a"],
    ['{"name":"w"}', "[w]"],
    ['{"hostname":"h"}', "(host: h)"],
    ["{}", ""],
    ["[1,2]", "[1,2]"],
    ['"text"', '"text"'],
    ["42", "42"],
    ["plain text {", "plain text {"],
  ])("message %s is shown as %j", (message, shown) => {
    expect(displayMessage(message)).toBe(shown);
  });

  it("the raw form carries the level as received and the display message", () => {
    const line = toLogLine({ timestamp: "2026-01-01T00:00:00Z", level: "Warning", message: '{"name":"api","msg":"ready"}' });
    expect(line).toEqual({
      timestamp: "2026-01-01T00:00:00Z",
      level: "warn",
      message: "[api] ready",
      raw: "[2026-01-01T00:00:00Z] [WARNING] [api] ready",
    });
  });

  it("counts every held line and filters by level and case-insensitive term", () => {
    const lines = Array.from({ length: 300 }, (_, i) =>
      toLogLine({ timestamp: `t${i}`, level: i % 25 === 0 ? "error" : i % 2 ? "info" : "fatal", message: `Line ${i}` }),
    );
    const counts = countLevels(lines);
    expect(counts.error).toBe(12);
    expect(counts.unknown + counts.info + counts.error).toBe(300);
    const errors = filterLines(lines, "", "error");
    expect(errors.map((l) => l.timestamp)).toEqual(lines.filter((_, i) => i % 25 === 0).map((l) => l.timestamp));
    expect(filterLines(lines, "LINE 10", "all").map((l) => l.message)).toEqual(["Line 10", ...Array.from({ length: 10 }, (_, i) => `Line ${100 + i}`)]);
    expect(filterLines(lines, "line 25", "error").map((l) => l.message)).toEqual(["Line 25", "Line 250"]);
    expect(filterLines(lines, "", "unknown")).toHaveLength(counts.unknown);
  });
});

describe("selection", () => {
  const set = (...p: number[]) => new Set(p);
  it.each([
    ["plain click replaces", set(1, 4), 3, {}, [3]],
    ["shift adds from the highest selected to the clicked line", set(5, 9), 2, { shift: true }, [2, 3, 4, 5, 6, 7, 8, 9]],
    ["shift upwards past the highest", set(3), 6, { shift: true }, [3, 4, 5, 6]],
    ["shift with nothing selected is a plain click", set(), 4, { shift: true }, [4]],
    ["ctrl adds", set(2), 7, { toggle: true }, [2, 7]],
    ["ctrl removes", set(2, 7), 7, { toggle: true }, [2]],
  ])("%s", (_, selected, clicked, mods, expected) => {
    expect([...nextSelection(selected, clicked, mods)].sort((a, b) => a - b)).toEqual(expected);
  });

  it("copies selected positions in ascending order, skipping those no longer shown", () => {
    const shown = ["a", "b", "c"].map((raw) => ({ raw }));
    expect(selectedText(shown, set(3, 1, 9))).toEqual(["a", "c"]);
  });
});

describe("selection from the keyboard", () => {
  const set = (...p: number[]) => new Set(p);
  const sorted = (s: Set<number>) => [...s].sort((a, b) => a - b);
  it.each<[string, number[], number, ListKey, number, number[]]>([
    ["down from none reaches the first line", [], 0, { key: "ArrowDown" }, 1, []],
    ["up from none reaches the last line", [], 0, { key: "ArrowUp" }, 20, []],
    ["down moves without selecting", [4], 4, { key: "ArrowDown" }, 5, [4]],
    ["down stops at the last line", [], 20, { key: "ArrowDown" }, 20, []],
    ["up stops at the first line", [], 1, { key: "ArrowUp" }, 1, []],
    ["shift+down adds the line left and the one reached", [], 4, { key: "ArrowDown", shift: true }, 5, [4, 5]],
    ["shift+up extends an existing selection", [9], 6, { key: "ArrowUp", shift: true }, 5, [5, 6, 9]],
    ["home and end", [], 7, { key: "Home" }, 1, []],
    ["shift+end selects to the last line", [], 17, { key: "End", shift: true }, 20, [17, 18, 19, 20]],
    ["page down by ten", [], 3, { key: "PageDown" }, 13, []],
    ["page up stops at the first line", [], 3, { key: "PageUp" }, 1, []],
    ["space selects only the active line", [2, 3], 8, { key: " " }, 8, [8]],
    ["ctrl+space adds it", [2], 8, { key: " ", toggle: true }, 8, [2, 8]],
    ["ctrl+space removes it", [2, 8], 8, { key: " ", toggle: true }, 8, [2]],
    ["shift+space adds from the highest selected", [3], 6, { key: " ", shift: true }, 6, [3, 4, 5, 6]],
    ["ctrl+a selects every line", [2], 5, { key: "a", toggle: true }, 5, Array.from({ length: 20 }, (_, i) => i + 1)],
    ["an active line past a shorter list counts from the last", [], 30, { key: "ArrowUp" }, 19, []],
  ])("%s", (_, selected, active, press, nextActive, nextSelected) => {
    const next = keySelection(set(...selected), active, press, 20);
    expect(next && { active: next.active, selected: sorted(next.selected) }).toEqual({ active: nextActive, selected: nextSelected });
  });

  it.each<[string, ListKey, number, number]>([
    ["a letter without ctrl", { key: "a" }, 3, 20],
    ["space with no active line", { key: " " }, 0, 20],
    ["another key", { key: "Enter" }, 3, 20],
    ["any key in an empty list", { key: "ArrowDown" }, 0, 0],
  ])("%s is not the list's", (_, press, active, count) => {
    expect(keySelection(new Set(), active, press, count)).toBeNull();
  });
});
