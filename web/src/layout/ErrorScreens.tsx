// The error screens: the application error screen around the layout, the
// block that replaces a page whose rendering failed, and the not-found text.
import { Component, useState, type ErrorInfo, type ReactNode } from "react";
import { useRouteError } from "react-router";
import { AlertTriangle } from "lucide-react";
import { Button } from "../components/Button";

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

interface BoundaryState {
  failed: boolean;
  error: unknown;
}

export class AppErrorBoundary extends Component<{ children: ReactNode }, BoundaryState> {
  state: BoundaryState = { failed: false, error: null };

  static getDerivedStateFromError(error: unknown): BoundaryState {
    return { failed: true, error };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("Error caught by boundary:", error, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="flex min-h-screen items-center justify-center p-4">
        <div className="w-full max-w-lg space-y-4 rounded-lg border border-border bg-card p-8 shadow-sm">
          <div className="flex items-center gap-2 text-destructive">
            <AlertTriangle className="h-6 w-6" />
            <h1 className="text-xl font-semibold">Application Error</h1>
          </div>
          <p className="text-muted-foreground">Something went wrong and the application crashed. This is usually temporary.</p>
          <details className="rounded bg-muted p-3 text-sm">
            <summary className="cursor-pointer font-medium">Error Details</summary>
            <pre className="mt-2 whitespace-pre-wrap break-words">{messageOf(this.state.error)}</pre>
          </details>
          <div className="flex gap-2">
            <Button onClick={() => this.setState({ failed: false, error: null })}>Try Again</Button>
            <Button variant="outline" onClick={() => window.location.reload()}>
              Reload App
            </Button>
          </div>
        </div>
      </div>
    );
  }
}

export function RouteErrorBlock() {
  const error = useRouteError();
  const [shown, setShown] = useState(false);
  return (
    <div className="p-8">
      <h1 className="text-lg font-semibold text-destructive">Something went wrong!</h1>
      <button type="button" className="mt-2 text-xs underline" onClick={() => setShown((s) => !s)}>
        {shown ? "Hide Error" : "Show Error"}
      </button>
      {shown && <pre className="mt-2 whitespace-pre-wrap break-words text-sm">{messageOf(error)}</pre>}
    </div>
  );
}

export function NotFound() {
  return <h1 className="p-8 text-center text-lg">Not Found</h1>;
}
