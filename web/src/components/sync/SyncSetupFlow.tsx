// The frame of the sync set-up: the step's title and line, the back arrow
// while choosing an organization, and the step's body.
import type { ReactNode } from "react";
import { ArrowLeft, Loader2 } from "lucide-react";
import type { SyncSetupFlowApi, SyncSetupStep } from "../../sync/useSyncSetupFlow";
import { SignInForm } from "./SignInForm";
import { OrganizationPicker } from "./OrganizationPicker";

const headings: Record<SyncSetupStep, [string, string]> = {
  login: ["Sign In", "Sign in to configure sync for this device"],
  "select-org": ["Select Organization", "Choose which organization to sync with"],
  configuring: ["Configuring Sync", "Setting up sync configuration..."],
};

export interface SyncSetupFlowProps {
  flow: SyncSetupFlowApi;
  // The title and line are rendered by the caller (a dialog names them itself).
  renderHeading?(title: string, line: string, back: ReactNode): ReactNode;
}

export function SyncSetupFlow({ flow, renderHeading }: SyncSetupFlowProps) {
  const { state } = flow;
  const [title, line] = headings[state.step];
  const back =
    state.step === "select-org" && !state.loading ? (
      <button type="button" aria-label="Back" className="rounded p-1 hover:bg-muted" onClick={flow.back}>
        <ArrowLeft className="h-5 w-5" />
      </button>
    ) : null;
  const heading = renderHeading ? (
    renderHeading(title, line, back)
  ) : (
    <div className="space-y-1">
      <h1 className="flex items-center gap-2 text-xl font-semibold">
        {back}
        {title}
      </h1>
      <p className="text-sm text-muted-foreground">{line}</p>
    </div>
  );
  return (
    <div className="space-y-6">
      {heading}
      {state.step === "login" && (
        <SignInForm
          loading={state.loading}
          error={state.error}
          apiServer={state.apiServer}
          syncServer={state.syncServer}
          onApiServer={flow.setApiServer}
          onSyncServer={flow.setSyncServer}
          onSubmit={(email, password) => void flow.signIn(email, password)}
        />
      )}
      {state.step === "select-org" && (
        <OrganizationPicker
          organizations={state.organizations}
          selected={state.selected}
          loading={state.loading}
          onSelect={flow.select}
          onContinue={() => void flow.configure()}
        />
      )}
      {state.step === "configuring" && (
        <div className="flex flex-col items-center gap-3 py-8 text-sm text-muted-foreground">
          <Loader2 className="h-8 w-8 animate-spin text-primary" />
          <p>Configuring sync for {state.selected?.name}...</p>
        </div>
      )}
    </div>
  );
}
