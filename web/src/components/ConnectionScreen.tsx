// The screen shown while the control API cannot be read: attempts, the retry
// countdown and the last error, or the first-run form while the default
// manifest is being applied, and what failed when that did not work, with
// the way to the settings (another manifest URL or a manifest file).
import { Fragment, useEffect, useState } from "react";
import { AlertCircle, Clock, RefreshCw, Settings as SettingsIcon } from "lucide-react";
import type { FirstRunFailure } from "../store/AppStore";
import { Button } from "./Button";
import { urlPieces } from "../format/text";

// A URL that breaks across lines only between its parts, not inside a word.
export function BreakableUrl({ url }: { url: string }) {
  return (
    <>
      {urlPieces(url).map((piece, i) => (
        <Fragment key={i}>
          {i > 0 && <wbr />}
          {piece}
        </Fragment>
      ))}
    </>
  );
}

export interface ConnectionScreenProps {
  retryCount: number;
  maxRetries: number;
  nextRetryIn: number;
  lastError: string | null;
  firstRun?: boolean;
  // The first run's failure, when it failed; the screen then says what
  // failed and offers the settings.
  failure?: FirstRunFailure | null;
  onOpenSettings?(): void;
  onRetry(): void;
}

function FirstRunFailed({ failure, onOpenSettings, onRetry }: { failure: FirstRunFailure; onOpenSettings?(): void; onRetry(): void }) {
  return (
    <div className="flex min-h-screen items-center justify-center p-4">
      <div className="w-full max-w-lg space-y-4 rounded-lg border border-border bg-card p-8 text-center" role="alert">
        <AlertCircle className="mx-auto h-12 w-12 text-destructive" />
        <h1 className="text-xl font-semibold">Initializing Zorvane</h1>
        <p className="text-muted-foreground">
          {failure.step === "manifest" ? "The default configuration could not be loaded." : "The orchestrator could not be started."}
        </p>
        <div className="space-y-1 rounded bg-muted p-3 text-left text-sm">
          <p className="font-medium">Manifest URL:</p>
          <p className="break-words font-mono text-xs" data-testid="first-run-url">
            <BreakableUrl url={failure.url} />
          </p>
          <p className="pt-1 font-medium">Error:</p>
          <p className="break-words" data-testid="first-run-error">{failure.error}</p>
        </div>
        <p className="text-sm text-muted-foreground">Choose another manifest URL or a manifest file in Settings.</p>
        <div className="flex justify-center gap-2">
          {onOpenSettings && (
            <Button onClick={onOpenSettings}>
              <SettingsIcon className="h-4 w-4" />
              Open Settings
            </Button>
          )}
          <Button variant="outline" onClick={onRetry}>
            Retry Now
          </Button>
        </div>
      </div>
    </div>
  );
}

export function ConnectionScreen({ retryCount, maxRetries, nextRetryIn, lastError, firstRun = false, failure = null, onOpenSettings, onRetry }: ConnectionScreenProps) {
  // The screen's own copy of the countdown, set whenever the store's changes.
  const [countdown, setCountdown] = useState(nextRetryIn);
  useEffect(() => setCountdown(nextRetryIn), [nextRetryIn]);
  useEffect(() => {
    if (countdown <= 0) return;
    const timer = setTimeout(() => setCountdown((n) => n - 1), 1000);
    return () => clearTimeout(timer);
  }, [countdown]);

  if (firstRun && failure) return <FirstRunFailed failure={failure} onOpenSettings={onOpenSettings} onRetry={onRetry} />;
  const card = "w-full max-w-md rounded-lg border border-border bg-card p-8 text-center space-y-4";
  if (retryCount >= maxRetries) {
    return (
      <div className="flex min-h-screen items-center justify-center p-4">
        <div className={card}>
          <AlertCircle className="mx-auto h-12 w-12 text-destructive" />
          <h1 className="text-xl font-semibold">Service Unavailable</h1>
          <p className="text-muted-foreground">Unable to connect to Zorvane services after multiple attempts</p>
          {lastError && (
            <div className="rounded bg-muted p-3 text-left text-sm">
              <p className="font-medium">Error details:</p>
              <p className="break-words">{lastError}</p>
            </div>
          )}
          <div className="text-left text-sm text-muted-foreground">
            <p>Please check that:</p>
            <p>• Zorvane services are running</p>
            <p>• Network connection is stable</p>
            <p>• No firewall blocking connections</p>
          </div>
          <Button onClick={onRetry}>Try Again</Button>
        </div>
      </div>
    );
  }

  const counting = countdown > 0;
  return (
    <div className="flex min-h-screen items-center justify-center p-4">
      <div className={card}>
        <RefreshCw className="mx-auto h-12 w-12 animate-spin text-primary" />
        <h1 className="text-xl font-semibold">{firstRun ? "Initializing Zorvane" : "Starting Zorvane"}</h1>
        <p className="text-muted-foreground">{firstRun ? "Loading default configuration..." : "Connecting to orchestrator services..."}</p>
        {retryCount > 0 && (
          <p className="text-sm">
            Attempt {retryCount} of {maxRetries}
          </p>
        )}
        {counting ? (
          <p className="flex items-center justify-center gap-2 text-sm text-muted-foreground">
            <Clock className="h-4 w-4" />
            {`Retrying in ${countdown} second${countdown === 1 ? "" : "s"}...`}
          </p>
        ) : (
          <p className="text-sm text-muted-foreground">
            {firstRun ? "Setting up your workspace for the first time" : "Please wait while services initialize"}
          </p>
        )}
        {lastError && retryCount > 0 && <p className="break-words text-sm text-destructive">Last error: {lastError}</p>}
        <Button onClick={onRetry} disabled={counting}>
          {counting ? (
            <>
              <RefreshCw className="h-4 w-4 animate-spin" />
              Retrying...
            </>
          ) : (
            "Retry Now"
          )}
        </Button>
      </div>
    </div>
  );
}
