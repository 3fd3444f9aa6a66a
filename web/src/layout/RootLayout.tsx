// The root layout: the start-up gate, the store's initialisation once the
// control API answers, then the current page and the toast area.
import { useEffect, useState } from "react";
import { Outlet } from "react-router";
import { appStore } from "../store/AppStore";
import { Toaster } from "../components/Toaster";
import { Button } from "../components/Button";
import { useServiceReadinessGate, WaitingScreen } from "./ServiceReadinessGate";

type Initialization = { failed: false } | { failed: true; message: string };

export function RootLayout() {
  const gate = useServiceReadinessGate();
  const [init, setInit] = useState<Initialization>({ failed: false });

  useEffect(() => {
    if (!gate.isReady) return;
    appStore
      .getState()
      .initialize()
      .catch((error: unknown) => {
        console.error("Store initialization failed:", error);
        setInit({ failed: true, message: error instanceof Error ? error.message : "Initialization failed" });
      });
  }, [gate.isReady]);

  useEffect(() => () => appStore.getState().cleanup(), []);

  if (gate.isAppEnvironment && !gate.isReady) return <WaitingScreen />;
  if (init.failed) {
    return (
      <div className="flex min-h-screen flex-col items-center justify-center gap-4 p-4 text-center">
        <h2 className="text-xl font-semibold">Initialization Error</h2>
        <p className="text-muted-foreground">{init.message}</p>
        <Button onClick={() => window.location.reload()}>Retry</Button>
      </div>
    );
  }
  return (
    <>
      <Outlet />
      <Toaster />
    </>
  );
}
