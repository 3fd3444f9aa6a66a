// Log lines as the log view holds them: the level normalised, the display
// message built from structured JSON messages, and the raw form that copy and
// download use.
import type { LogEntry } from "../api/types";

export type LogLevel = "error" | "warn" | "info" | "debug" | "trace" | "unknown";
export const LOG_LEVELS: Exclude<LogLevel, "unknown">[] = ["error", "warn", "info", "debug", "trace"];

export interface LogLine {
  timestamp: string;
  level: LogLevel;
  message: string;
  raw: string;
}

export function normaliseLevel(level: unknown): LogLevel {
  const l = typeof level === "string" ? level.toLowerCase() : "";
  if (l === "warning") return "warn";
  return (LOG_LEVELS as string[]).includes(l) ? (l as LogLevel) : "unknown";
}

const present = (v: unknown) => v !== undefined && v !== null && v !== "";

// A message that is a JSON object is written from its members "name", "msg"
// (or "message"), "pid" and "hostname"; any other message is kept unchanged.
export function displayMessage(message: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(message);
  } catch {
    return message;
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return message;
  const o = parsed as Record<string, unknown>;
  const pieces: string[] = [];
  if (present(o.name)) pieces.push(`[${String(o.name)}]`);
  const text = present(o.msg) ? o.msg : o.message;
  if (present(text)) pieces.push(String(text));
  const extra: string[] = [];
  if (present(o.pid)) extra.push(`pid: ${String(o.pid)}`);
  if (present(o.hostname)) extra.push(`host: ${String(o.hostname)}`);
  if (extra.length > 0) pieces.push(`(${extra.join(", ")})`);
  return pieces.join(" ");
}

export function toLogLine(entry: LogEntry): LogLine {
  const timestamp = entry.timestamp ?? "";
  const message = displayMessage(typeof entry.message === "string" ? entry.message : String(entry.message ?? ""));
  const level = typeof entry.level === "string" ? entry.level : "";
  return { timestamp, level: normaliseLevel(level), message, raw: `[${timestamp}] [${level.toUpperCase()}] ${message}` };
}

export function countLevels(lines: LogLine[]): Record<LogLevel, number> {
  const counts: Record<LogLevel, number> = { error: 0, warn: 0, info: 0, debug: 0, trace: 0, unknown: 0 };
  for (const line of lines) counts[line.level]++;
  return counts;
}

// The shown lines: message contains the term (case-insensitive), level equals
// the chosen one ("all" for any), in the order received.
export function filterLines(lines: LogLine[], term: string, level: LogLevel | "all"): LogLine[] {
  const t = term.toLowerCase();
  return lines.filter((l) => (level === "all" || l.level === level) && (t === "" || l.message.toLowerCase().includes(t)));
}
