// The list of the account's organizations; one is chosen for this device.
import { Building2, Check, Loader2 } from "lucide-react";
import type { Organization } from "../../sync/account";
import { Button } from "../Button";

export interface OrganizationPickerProps {
  organizations: Organization[];
  selected: Organization | null;
  loading: boolean;
  onSelect(organization: Organization): void;
  onContinue(): void;
}

const capitalised = (text: string) => (text ? text[0].toUpperCase() + text.slice(1) : text);

export function OrganizationPicker({ organizations, selected, loading, onSelect, onContinue }: OrganizationPickerProps) {
  return (
    <div className="space-y-4">
      <p className="text-sm text-muted-foreground">Select the organization you want to sync with this device:</p>
      <div className="max-h-[400px] space-y-2 overflow-y-auto" role="list">
        {organizations.map((org) => {
          const chosen = selected?.id === org.id;
          return (
            <button
              key={org.id}
              type="button"
              role="listitem"
              aria-pressed={chosen}
              data-testid="organization"
              className={`flex w-full items-start gap-3 rounded-lg border p-3 text-left hover:bg-muted ${chosen ? "border-primary ring-1 ring-primary" : "border-border"}`}
              onClick={() => onSelect(org)}
            >
              {org.picUrl ? (
                <img src={org.picUrl} alt="" className="h-10 w-10 shrink-0 rounded object-cover" />
              ) : (
                <span className="flex h-10 w-10 shrink-0 items-center justify-center rounded bg-muted">
                  <Building2 className="h-5 w-5 text-muted-foreground" />
                </span>
              )}
              <span className="min-w-0 flex-1">
                <span className="flex items-center gap-1">
                  <span className="truncate font-medium">{org.name}</span>
                  {chosen && <Check className="h-4 w-4 shrink-0 text-primary" aria-label="Selected" />}
                </span>
                {org.type && <span className="block text-xs text-muted-foreground">{capitalised(org.type)}</span>}
                {org.description && <span className="line-clamp-2 block text-xs text-muted-foreground">{org.description}</span>}
              </span>
            </button>
          );
        })}
      </div>
      <Button className="w-full" disabled={!selected || loading} onClick={onContinue}>
        {loading ? (
          <>
            <Loader2 className="h-4 w-4 animate-spin" />
            Configuring...
          </>
        ) : (
          "Continue"
        )}
      </Button>
    </div>
  );
}
