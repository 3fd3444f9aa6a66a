// A screen that says what failed and offers a retry (a reload of the page):
// a failed initialisation of the store, or a status read that ends in an
// error answer before the page was ever connected.
import { AlertCircle } from "lucide-react";
import { Button } from "./Button";

export interface FailureScreenProps {
  title: string;
  // What failed, in words; the failure's own text; what happens meanwhile.
  message?: string;
  error: string;
  hint?: string;
  onRetry(): void;
}

export function FailureScreen({ title, message, error, hint, onRetry }: FailureScreenProps) {
  return (
    <div className="flex min-h-screen items-center justify-center p-4">
      <div role="alert" className="w-full max-w-lg space-y-4 rounded-lg border border-border bg-card p-8 text-center">
        <AlertCircle className="mx-auto h-12 w-12 text-destructive" />
        <h1 className="text-xl font-semibold">{title}</h1>
        {message && <p className="text-muted-foreground">{message}</p>}
        {error && (
          <p data-testid="failure-text" className="break-words rounded bg-muted p-3 text-left text-sm">
            {error}
          </p>
        )}
        {hint && <p className="text-sm text-muted-foreground">{hint}</p>}
        <Button onClick={onRetry}>Retry</Button>
      </div>
    </div>
  );
}
