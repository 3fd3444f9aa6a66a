// The page of route "/configure": the sync set-up as a card in the middle of
// the window. The flow's state lives as long as the page is shown.
import { useNavigate } from "react-router";
import { useSyncSetupFlow } from "../sync/useSyncSetupFlow";
import { SyncSetupFlow } from "../components/sync/SyncSetupFlow";

export function Configure() {
  const navigate = useNavigate();
  const flow = useSyncSetupFlow({ kind: "page", leave: () => navigate("/") });
  return (
    <div className="flex min-h-screen items-center justify-center p-4">
      <div className="w-full max-w-md rounded-lg border border-border bg-card p-6 shadow-lg">
        <SyncSetupFlow flow={flow} />
      </div>
    </div>
  );
}
