// The error record that the store keeps per key; `reason` is the answer's
// own error text where the message is a fixed title (ApiError.ts).
export interface ErrorInfo {
  message: string;
  status?: number;
  details?: string;
  endpoint?: string;
  reason?: string;
  timestamp: number;
}

export function toErrorInfo(failure: unknown, now: number = Date.now()): ErrorInfo {
  if (failure && typeof failure === "object" && "status" in failure) {
    const f = failure as { message?: unknown; status?: unknown; details?: unknown; endpoint?: unknown; reason?: unknown };
    const info: ErrorInfo = { message: String(f.message ?? "Unknown error"), timestamp: now };
    if (typeof f.status === "number") info.status = f.status;
    if (typeof f.details === "string") info.details = f.details;
    if (typeof f.endpoint === "string") info.endpoint = f.endpoint;
    if (typeof f.reason === "string") info.reason = f.reason;
    return info;
  }
  if (failure instanceof Error) return { message: failure.message, timestamp: now };
  if (typeof failure === "string") return { message: failure, timestamp: now };
  return { message: "Unknown error", timestamp: now };
}
