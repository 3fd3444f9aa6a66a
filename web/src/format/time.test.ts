import { describe, expect, it } from "vitest";
import { countdown, formatDurationMs, formatRelativeTime, formatUptime } from "./time";

const NOW = Date.parse("2026-03-01T12:00:00Z");
const at = (seconds: number) => new Date(NOW + seconds * 1000).toISOString();

describe("countdown badge", () => {
  it.each([
    [59, "59s", "soon"],
    [299, "4m 59s", "near"],
    [300, "5m", "later"],
    [3605, "1h 5s", "later"],
    [90061, "1d 1h 1m 1s", "later"],
    [0, "0s", "soon"],
    [-5, "5s overdue", "overdue"],
    [-120, "2m overdue", "overdue"],
    [-7300, "2h overdue", "overdue"],
  ])("%i s from now reads %s (%s)", (seconds, text, tone) => {
    expect(countdown(at(seconds), NOW)).toEqual({ text, tone });
  });

  it("a fraction of a second still counts whole seconds", () => {
    expect(countdown(new Date(NOW + 59_900).toISOString(), NOW).text).toBe("59s");
    expect(countdown(new Date(NOW - 400).toISOString(), NOW)).toEqual({ text: "0s overdue", tone: "overdue" });
  });

  it.each(["garbage", "", "2026-13-45T99:00:00Z"])("%j reads Invalid time", (text) => {
    expect(countdown(text, NOW)).toEqual({ text: "Invalid time", tone: "invalid" });
  });
});

describe("elapsed and relative times", () => {
  it.each([
    [null, "N/A"],
    ["not a time", "N/A"],
    [at(10), "N/A"],
    [at(0), "0s"],
    [at(-3605), "1h 5s"],
    [at(-86400 - 60), "1d 1m"],
  ])("uptime since %j is %s", (start, text) => {
    expect(formatUptime(start, NOW)).toBe(text);
  });

  it.each([
    [0, "N/A"],
    [undefined, "N/A"],
    [999, "0s"],
    [59_000, "59s"],
    [61_000, "1m 1s"],
    [3_660_000, "1h 1m"],
    [90_000_000, "1d 1h"],
  ])("duration %j ms is %s", (ms, text) => {
    expect(formatDurationMs(ms)).toBe(text);
  });

  it.each([
    [null, "Never"],
    ["bogus", "Invalid"],
    [at(-59), "Just now"],
    [at(-60), "1m ago"],
    [at(-3599), "59m ago"],
    [at(-7200), "2h ago"],
    [at(-86400 * 3), "3d ago"],
  ])("%j was %s", (time, text) => {
    expect(formatRelativeTime(time, NOW)).toBe(text);
  });
});
