// Time texts of the dashboard: countdowns to a target time, elapsed time
// since a start, durations in milliseconds and relative past times.

// The parts "{d}d {h}h {m}m {s}s" of a whole number of seconds; a part is
// written only when above 0, the seconds also when nothing else was.
export function durationParts(totalSeconds: number): string {
  const u = Math.max(0, Math.floor(totalSeconds));
  const days = Math.floor(u / 86400);
  const hours = Math.floor((u % 86400) / 3600);
  const minutes = Math.floor((u % 3600) / 60);
  const seconds = u % 60;
  const parts: string[] = [];
  if (days > 0) parts.push(`${days}d`);
  if (hours > 0) parts.push(`${hours}h`);
  if (minutes > 0) parts.push(`${minutes}m`);
  if (seconds > 0 || parts.length === 0) parts.push(`${seconds}s`);
  return parts.join(" ");
}

function parseTime(text: string): number | null {
  const t = Date.parse(text);
  return Number.isNaN(t) ? null : t;
}

export type CountdownTone = "overdue" | "soon" | "near" | "later" | "invalid";

export interface Countdown {
  text: string;
  tone: CountdownTone;
}

// The badge text and colour of a target time seen at `now` (milliseconds).
export function countdown(target: string, now: number): Countdown {
  const at = parseTime(target);
  if (at === null) return { text: "Invalid time", tone: "invalid" };
  const remaining = at - now;
  if (remaining < 0) {
    const h = Math.floor(-remaining / 1000);
    if (h < 60) return { text: `${h}s overdue`, tone: "overdue" };
    if (h < 3600) return { text: `${Math.floor(h / 60)}m overdue`, tone: "overdue" };
    return { text: `${Math.floor(h / 3600)}h overdue`, tone: "overdue" };
  }
  const u = Math.floor(remaining / 1000);
  const tone: CountdownTone = u < 60 ? "soon" : u < 300 ? "near" : "later";
  return { text: durationParts(u), tone };
}

// Elapsed time since a start time; "N/A" without one, for a start in the
// future and for a text that does not parse.
export function formatUptime(start: string | null | undefined, now: number): string {
  if (!start) return "N/A";
  const at = parseTime(start);
  if (at === null || at > now) return "N/A";
  return durationParts((now - at) / 1000);
}

// A duration in milliseconds as its two largest units.
export function formatDurationMs(ms: number | null | undefined): string {
  if (!ms || typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return "N/A";
  const s = Math.floor(ms / 1000);
  const m = Math.floor(s / 60);
  const h = Math.floor(m / 60);
  const d = Math.floor(h / 24);
  if (d > 0) return `${d}d ${h % 24}h`;
  if (h > 0) return `${h}h ${m % 60}m`;
  if (m > 0) return `${m}m ${s % 60}s`;
  return `${s}s`;
}

// A past time relative to now.
export function formatRelativeTime(time: string | number | null | undefined, now: number): string {
  if (time === null || time === undefined || time === "") return "Never";
  const at = typeof time === "number" ? time : parseTime(time);
  if (at === null || Number.isNaN(at)) return "Invalid";
  const s = Math.floor((now - at) / 1000);
  if (s < 60) return "Just now";
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

// "s" after a noun when the count is not 1.
export function plural(n: number, word: string): string {
  return `${word}${n === 1 ? "" : "s"}`;
}
