// The root layout: the start-up gate, the store's initialisation once the
// control API answers, then the current page and the toast area.
import { useEffect, useState } from "react";
import { Outlet } from "react-router";
import { appStore } from "../store/AppStore";
import { Toaster } from "../components/Toaster";
import { FailureScreen } from "../components/FailureScreen";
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

  // Every screen is the page's main landmark; the toasts are a region of their own.
  if (gate.isAppEnvironment && !gate.isReady) {
    return (
      <main>
        <WaitingScreen />
      </main>
    );
  }
  if (init.failed) {
    return (
      <main>
        <FailureScreen title="Initialization Error" error={init.message} onRetry={() => window.location.reload()} />
      </main>
    );
  }
  return (
    <>
      <main>
        <Outlet />
      </main>
      <Toaster />
    </>
  );
}
