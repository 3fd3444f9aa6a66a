// The one shape of every request the store makes to the control API, shared
// by the slices: the busy flag and the error record per key, the read of a
// document into the store, and the action that changes something.
//
// A read (`load`):
// - sets the key's busy flag when it is forced (a poll sets none, so that a
//   poll does not draw the page twice every two seconds);
// - on an answer, keeps every part equal to the held value as the held part
//   itself (see share.ts) and stores the result together with the cleared
//   busy flag and error, in one change; a poll (not forced) whose answer
//   equals the held value is ignored: the store does not change at all, its
//   busy flag and error record included;
// - on a failure, logs the console text, clears the busy flag, records the
//   error and keeps the held value; a failure that stands for an empty
//   answer (the 404 of a document that is not stored) can be turned into a
//   value by `recover` instead;
// - counts itself in flight until it has ended, so that the poll can skip a
//   document whose previous read has not (a hung API then does not pile up
//   requests). Answers are taken in the order they arrive.
//
// An action (`act`) sets its busy flag, calls the client, stores what the
// answer changes together with the cleared flag and error, then runs its
// refetches one after the other and resolves to the answer; a failure is
// logged, recorded under its key and raised again to the page.
import type { StoreApi } from "zustand/vanilla";
import { toErrorInfo, type ErrorInfo } from "../api/errorInfo";
import { shareUnchanged } from "./share";

// The keys of the busy flags and error records: one per read, one per kind
// of action, and the per-service actions with the service's name.
export type RequestKey =
  | "services"
  | "orchestrator"
  | "manifest"
  | "resolvedManifest"
  | "manifestVersions"
  | "serviceOverrides"
  | "manifestUpdate"
  | "manifestRefresh"
  | "overridesUpdate"
  | "overridesClear"
  | "orchestratorStart"
  | "orchestratorStop"
  | "orchestratorRestart"
  | "resetDatabase"
  | "resetCache"
  | "resetData"
  | `service-${string}`;

export interface RequestState {
  isLoading: Partial<Record<RequestKey, boolean>>;
  errors: Partial<Record<RequestKey, ErrorInfo | null>>;
}

export const initialRequestState = (): RequestState => ({ isLoading: {}, errors: {} });

// Whether the key's request is busy, and its recorded error.
export const selectLoading = (key: RequestKey) => (s: RequestState) => !!s.isLoading[key];
export const selectError = (key: RequestKey) => (s: RequestState) => s.errors[key] ?? null;

// The failure of a read whose document is not stored (an answer of 404).
export function isNotFound(failure: unknown): boolean {
  return typeof failure === "object" && failure !== null && "status" in failure && failure.status === 404;
}

export interface LoadSpec<S, T> {
  key: RequestKey;
  // The console text that precedes a failure.
  failureText: string;
  read(): Promise<T>;
  // The value held now, which the answer is compared with and shares with.
  held(s: S): T;
  // What storing the value changes.
  store(value: T): Partial<S>;
  // A poll is not forced: it changes the store only when the answer differs.
  forced?: boolean;
  // A failure that is an answer in disguise gives that answer here.
  recover?(failure: unknown): { value: T } | undefined;
  // Called after a failure has been recorded.
  failed?(failure: unknown): void;
}

// How a read ended: its answer was stored, it changed nothing, or it failed.
export type LoadOutcome = "stored" | "unchanged" | "failed";

export interface ActSpec<S, T> {
  key: RequestKey;
  failureText: string;
  call(): Promise<T>;
  // What the answer changes in the store, if anything.
  store?(answer: T): Partial<S>;
  // Reads that follow a success, one after the other.
  refetches?: Array<() => Promise<unknown>>;
}

export interface Requests<S> {
  load<T>(spec: LoadSpec<S, T>): Promise<LoadOutcome>;
  act<T>(spec: ActSpec<S, T>): Promise<T>;
  // Whether a read of the key has started and not ended.
  inFlight(key: RequestKey): boolean;
}

export function createRequests<S extends RequestState>(store: Pick<StoreApi<S>, "getState" | "setState">): Requests<S> {
  const running = new Map<RequestKey, number>();
  // The one place where a slice's change meets the request fields: both are
  // parts of the same state, which the generic type cannot see.
  const set = (patch: Partial<S> | Partial<RequestState>) => store.setState(patch as Partial<S>);
  const busy = (key: RequestKey) => set({ isLoading: { ...store.getState().isLoading, [key]: true } });
  const ended = (key: RequestKey, failure: unknown): Partial<RequestState> => {
    const s = store.getState();
    return {
      isLoading: { ...s.isLoading, [key]: false },
      errors: { ...s.errors, [key]: failure === null ? null : toErrorInfo(failure) },
    };
  };

  return {
    async load<T>(spec: LoadSpec<S, T>): Promise<LoadOutcome> {
      const forced = spec.forced ?? true;
      if (forced) busy(spec.key);
      running.set(spec.key, (running.get(spec.key) ?? 0) + 1);
      try {
        let answer: T;
        try {
          answer = await spec.read();
        } catch (failure) {
          const recovered = spec.recover?.(failure);
          if (!recovered) throw failure;
          answer = recovered.value;
        }
        const held = spec.held(store.getState());
        const value = shareUnchanged(held, answer);
        if (!forced && value === held) return "unchanged";
        set({ ...spec.store(value), ...ended(spec.key, null) });
        return "stored";
      } catch (failure) {
        console.error(spec.failureText, failure);
        set(ended(spec.key, failure));
        spec.failed?.(failure);
        return "failed";
      } finally {
        running.set(spec.key, (running.get(spec.key) ?? 1) - 1);
      }
    },

    async act<T>(spec: ActSpec<S, T>): Promise<T> {
      busy(spec.key);
      let answer: T;
      try {
        answer = await spec.call();
      } catch (failure) {
        console.error(spec.failureText, failure);
        set(ended(spec.key, failure));
        throw failure;
      }
      set({ ...spec.store?.(answer), ...ended(spec.key, null) });
      for (const refetch of spec.refetches ?? []) await refetch();
      return answer;
    },

    inFlight: (key) => (running.get(key) ?? 0) > 0,
  };
}
