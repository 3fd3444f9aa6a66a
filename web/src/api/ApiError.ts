// The error of every failed control API call: the HTTP status (408 for a
// request that ran out of time, 0 for one that got no answer, 500 for any
// other failure), a fixed title as its message, optional details, and the
// requested path without the base address; `reason` keeps the answer's own
// `error` text where the title is a fixed one, for the screens that must say
// what failed.
export class ApiError extends Error {
  readonly status: number;
  readonly details?: string;
  readonly endpoint: string;
  readonly reason?: string;

  constructor(status: number, message: string, endpoint: string, details?: string, reason?: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.endpoint = endpoint;
    if (details !== undefined) this.details = details;
    if (reason !== undefined) this.reason = reason;
  }
}

// The most telling text of a failure: the answer's own error text, else the
// title with its details, else the failure's message. An `ApiError` and the
// store's record of one (errorInfo.ts) give the same text.
export function failureText(failure: unknown): string {
  if (isApiFailure(failure)) {
    if (failure.reason) return failure.details && failure.details !== FIXED_TITLES[failure.status]?.details ? `${failure.reason} (${failure.details})` : failure.reason;
    return failure.details ? `${failure.message}: ${failure.details}` : failure.message;
  }
  if (failure instanceof Error && failure.message) return failure.message;
  return typeof failure === "string" && failure ? failure : "Unknown error";
}

interface ApiFailure {
  status: number;
  message: string;
  details?: string;
  reason?: string;
}

function isApiFailure(failure: unknown): failure is ApiFailure {
  if (failure instanceof ApiError) return true;
  if (typeof failure !== "object" || failure === null) return false;
  const f = failure as Partial<Record<keyof ApiFailure, unknown>>;
  return typeof f.status === "number" && typeof f.message === "string";
}

// Titles and default details of the statuses whose title never comes from the
// answer: the control API writes its own messages into `error`, which would
// read poorly as a title.
const FIXED_TITLES: Record<number, { title: string; details: string }> = {
  404: { title: "Resource not found", details: "The requested resource was not found" },
  409: { title: "Conflict", details: "Cannot perform this action due to a conflict" },
  422: { title: "Validation error", details: "The request data is invalid" },
  400: { title: "Bad request", details: "The request is invalid" },
  401: { title: "Unauthorized", details: "Authentication required" },
  403: { title: "Forbidden", details: "Access denied" },
  500: { title: "Server error", details: "Internal server error" },
  503: { title: "Service unavailable", details: "The service is temporarily unavailable" },
};

// What an error answer's body offered: its `error` text and its details.
export interface ErrorBody {
  error?: string;
  details?: string;
}

export function apiErrorForStatus(status: number, endpoint: string, body: ErrorBody): ApiError {
  const fixed = FIXED_TITLES[status];
  if (fixed) return new ApiError(status, fixed.title, endpoint, body.details ?? fixed.details, body.error);
  return new ApiError(status, body.error ?? `HTTP ${status}`, endpoint, body.details);
}

export function timeoutError(endpoint: string): ApiError {
  return new ApiError(408, "Request timeout", endpoint, "The request took too long to complete");
}

export function networkError(endpoint: string): ApiError {
  return new ApiError(0, "Network error", endpoint, "Failed to connect to the Zorvane service");
}

export function unknownError(endpoint: string, cause: unknown): ApiError {
  const message = cause instanceof Error && cause.message ? cause.message : "An unknown error occurred";
  return new ApiError(500, "Unknown error", endpoint, message);
}
