// The page of route "/settings".
import { useNavigate } from "react-router";
import { ArrowLeft } from "lucide-react";

export function Settings() {
  const navigate = useNavigate();
  return (
    <div className="mx-auto max-w-3xl space-y-6 p-6">
      <header className="flex items-center gap-2">
        <button type="button" aria-label="Back" className="rounded p-2 hover:bg-muted" onClick={() => navigate("/")}>
          <ArrowLeft className="h-5 w-5" />
        </button>
        <h1 className="text-2xl font-bold">Settings</h1>
      </header>
    </div>
  );
}
