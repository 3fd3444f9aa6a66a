// The state and steps of the sync set-up: sign in to the account service,
// pick an organization, create a sync client for it, write the sync
// service's overrides and restart it (or start the orchestrator). The state
// lives in memory only, as long as the component that holds it.
import { useCallback, useState } from "react";
import { toast } from "sonner";
import { appStore } from "../store/AppStore";
import { DEFAULT_ACCOUNT_API_URL, SYNC_ENCRYPTION_KEY } from "../settings";
import { createSyncClient, fetchOrganizations, signInWithEmail, type AccountUser, type Organization } from "./account";
import { deriveSyncServer, generateInstanceId, mergeSyncOverrides, syncOverride } from "./setup";

export type SyncSetupStep = "login" | "select-org" | "configuring";

export interface SyncSetupState {
  step: SyncSetupStep;
  user: AccountUser | null;
  token: string | null;
  organizations: Organization[];
  selected: Organization | null;
  loading: boolean;
  error: string | null;
  apiServer: string;
  syncServer: string;
}

export const initialSyncSetupState = (): SyncSetupState => ({
  step: "login",
  user: null,
  token: null,
  organizations: [],
  selected: null,
  loading: false,
  error: null,
  apiServer: DEFAULT_ACCOUNT_API_URL,
  syncServer: deriveSyncServer(DEFAULT_ACCOUNT_API_URL),
});

// How a finished configuration ends: the dialog restarts the sync service and
// closes; the page restarts it or starts the orchestrator, then leaves for "/".
export type SyncSetupForm = { kind: "dialog"; close(): void } | { kind: "page"; leave(): void };

function messageOf(failure: unknown, fallback: string): string {
  return failure instanceof Error && failure.message ? failure.message : fallback;
}

// Reads the stored overrides afresh, so that the write keeps every other
// service's entry; a failed read stops the set-up instead of dropping them.
async function storedOverrides() {
  const store = appStore.getState();
  await store.fetchServiceOverrides();
  const failure = appStore.getState().errors.serviceOverrides;
  if (failure) throw new Error(`Failed to read service overrides: ${failure.message}`);
  return appStore.getState().serviceOverrides;
}

export function useSyncSetupFlow(form: SyncSetupForm) {
  const [state, setState] = useState<SyncSetupState>(initialSyncSetupState);
  const patch = useCallback((p: Partial<SyncSetupState>) => setState((s) => ({ ...s, ...p })), []);

  const setApiServer = (apiServer: string) => patch({ apiServer, syncServer: deriveSyncServer(apiServer) });
  const setSyncServer = (syncServer: string) => patch({ syncServer });
  const select = (selected: Organization) => patch({ selected });
  const back = () => patch({ step: "login", organizations: [], selected: null, error: null });

  const signIn = async (email: string, password: string) => {
    patch({ loading: true, error: null });
    try {
      const { user, token } = await signInWithEmail(state.apiServer, email, password);
      patch({ user, token });
      const organizations = await fetchOrganizations(state.apiServer, user.id, token);
      if (organizations.length === 0) {
        patch({ error: "No organizations found for this account" });
      } else {
        patch({ organizations, selected: organizations.length === 1 ? organizations[0] : null, step: "select-org" });
      }
    } catch (failure) {
      const error = messageOf(failure, "Login failed");
      patch({ error });
      toast.error(error);
    } finally {
      patch({ loading: false });
    }
  };

  const configure = async () => {
    const { selected, user, token, apiServer, syncServer } = state;
    if (!selected || !user || !token) return;
    patch({ loading: true, error: null, step: "configuring" });
    try {
      const client = await createSyncClient(apiServer, selected.id, token);
      const entry = syncOverride({
        clientId: client.id,
        organization: client.organization,
        syncServer,
        instanceId: generateInstanceId(),
        encryptionKey: SYNC_ENCRYPTION_KEY,
      });
      const document = mergeSyncOverrides(await storedOverrides(), entry);
      await appStore.getState().updateServiceOverrides(document);
      toast.success("Sync configuration saved");
      const configured = `Syncd service configured for ${selected.name}`;
      if (form.kind === "dialog") {
        await appStore.getState().restartService("syncd");
        toast.success(configured);
        form.close();
      } else {
        if (appStore.getState().orchestratorStatus?.status === "running") {
          await appStore.getState().restartService("syncd");
          toast.success(configured);
        } else {
          await appStore.getState().startOrchestrator();
          toast.success("Starting services...");
        }
        form.leave();
      }
    } catch (failure) {
      const error = messageOf(failure, "Configuration failed");
      toast.error(error);
      patch({ error, step: "select-org" });
    } finally {
      patch({ loading: false });
    }
  };

  return { state, setApiServer, setSyncServer, select, back, signIn, configure };
}

export type SyncSetupFlowApi = ReturnType<typeof useSyncSetupFlow>;
