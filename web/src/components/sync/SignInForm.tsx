// The sign-in form of the sync set-up: e-mail, password, and the account
// service's and sync server's addresses under "Advanced".
import { useState, type FormEvent } from "react";
import { AlertCircle, ChevronDown, ChevronRight, Eye, EyeOff, Loader2 } from "lucide-react";
import { Button } from "../Button";
import { deriveSyncServer, validateSignIn, type SignInErrors } from "../../sync/setup";
import { DEFAULT_ACCOUNT_API_URL } from "../../settings";

export interface SignInFormProps {
  loading: boolean;
  error: string | null;
  apiServer: string;
  syncServer: string;
  onApiServer(value: string): void;
  onSyncServer(value: string): void;
  onSubmit(email: string, password: string): void;
}

const field =
  "w-full rounded-md border border-border bg-background px-3 py-2 text-sm outline-none focus:ring-2 focus:ring-primary disabled:opacity-50";

function Required() {
  return <span className="text-red-700 dark:text-red-400"> *</span>;
}

export function SignInForm({ loading, error, apiServer, syncServer, onApiServer, onSyncServer, onSubmit }: SignInFormProps) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [shown, setShown] = useState(false);
  const [advanced, setAdvanced] = useState(false);
  const [errors, setErrors] = useState<SignInErrors>({});

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const found = validateSignIn(email, password);
    setErrors(found);
    if (found.email || found.password) return;
    onSubmit(email.trim(), password);
  };

  return (
    <form className="space-y-4" onSubmit={submit} noValidate>
      {error && (
        <div role="alert" className="flex gap-2 rounded-md border border-red-300 bg-red-50 p-3 text-sm text-red-800 dark:bg-red-950/30 dark:text-red-300">
          <AlertCircle className="mt-0.5 h-4 w-4 shrink-0" />
          <div>
            <p className="font-semibold">Login Failed</p>
            <p>{error}</p>
          </div>
        </div>
      )}
      <div className="space-y-1">
        <label htmlFor="sync-email" className="text-sm font-medium">
          Email
          <Required />
        </label>
        <input
          id="sync-email"
          // A text field: an e-mail field would drop surrounding blanks
          // before the check sees them.
          type="text"
          inputMode="email"
          autoFocus
          autoComplete="email"
          placeholder="you@example.com"
          className={field}
          value={email}
          disabled={loading}
          onChange={(e) => {
            setEmail(e.target.value);
            setErrors((s) => ({ ...s, email: undefined }));
          }}
        />
        {errors.email && <p className="text-xs text-red-700 dark:text-red-400">{errors.email}</p>}
      </div>
      <div className="space-y-1">
        <label htmlFor="sync-password" className="text-sm font-medium">
          Password
          <Required />
        </label>
        <div className="relative">
          <input
            id="sync-password"
            type={shown ? "text" : "password"}
            autoComplete="current-password"
            placeholder="Enter your password"
            className={`${field} pr-10`}
            value={password}
            disabled={loading}
            onChange={(e) => {
              setPassword(e.target.value);
              setErrors((s) => ({ ...s, password: undefined }));
            }}
          />
          <button
            type="button"
            tabIndex={-1}
            aria-label={shown ? "Hide password" : "Show password"}
            className="absolute right-2 top-1/2 -translate-y-1/2 rounded p-1 text-muted-foreground hover:bg-muted"
            disabled={loading}
            onClick={() => setShown((v) => !v)}
          >
            {shown ? <EyeOff className="h-4 w-4" /> : <Eye className="h-4 w-4" />}
          </button>
        </div>
        {errors.password && <p className="text-xs text-red-700 dark:text-red-400">{errors.password}</p>}
      </div>
      <div className="space-y-2">
        <button type="button" aria-expanded={advanced} className="inline-flex items-center gap-1 text-sm text-muted-foreground hover:text-foreground" onClick={() => setAdvanced((v) => !v)}>
          {advanced ? <ChevronDown className="h-4 w-4" /> : <ChevronRight className="h-4 w-4" />}
          Advanced
        </button>
        {advanced && (
          <div className="space-y-3 rounded-md border border-border p-3">
            <div className="space-y-1">
              <label htmlFor="sync-api-server" className="text-sm font-medium">
                API Server
              </label>
              <input id="sync-api-server" type="url" className={field} placeholder={DEFAULT_ACCOUNT_API_URL} value={apiServer} disabled={loading} onChange={(e) => onApiServer(e.target.value)} />
            </div>
            <div className="space-y-1">
              <label htmlFor="sync-server" className="text-sm font-medium">
                Sync Server
              </label>
              <input id="sync-server" type="url" className={field} placeholder={deriveSyncServer(DEFAULT_ACCOUNT_API_URL)} value={syncServer} disabled={loading} onChange={(e) => onSyncServer(e.target.value)} />
              <p className="text-xs text-muted-foreground">Auto-derived from API server</p>
            </div>
          </div>
        )}
      </div>
      <Button type="submit" className="w-full" disabled={loading}>
        {loading ? (
          <>
            <Loader2 className="h-4 w-4 animate-spin" />
            Signing in...
          </>
        ) : (
          "Sign In"
        )}
      </Button>
    </form>
  );
}
