// The action menu of a service card: the actions its service's state allows
// and the card's own, then the service's logs and its JSON. No entry can be
// chosen while an action runs.
import * as Menu from "@radix-ui/react-dropdown-menu";
import { MoreVertical } from "lucide-react";

export interface CardAction {
  label: string;
  onSelect(): void;
}

const itemClass = "flex cursor-pointer select-none items-center rounded px-2 py-1.5 text-sm outline-none data-[disabled]:pointer-events-none data-[disabled]:opacity-50 data-[highlighted]:bg-muted";

export function ServiceCardMenu({ label, actions, busy, onViewLogs, onViewJson }: { label: string; actions: CardAction[]; busy: boolean; onViewLogs(): void; onViewJson(): void }) {
  return (
    // Not modal: a modal menu hides the rest of the page from screen readers
    // while the focus could still reach it. Drawn inside the card, so that it
    // stays inside the page's main landmark.
    <Menu.Root modal={false}>
      <Menu.Trigger asChild>
        <button type="button" aria-label={`Actions for ${label}`} className="rounded p-1 hover:bg-muted">
          <MoreVertical className="h-4 w-4" />
        </button>
      </Menu.Trigger>
      <Menu.Content align="end" className="z-50 min-w-40 rounded-md border border-border bg-card p-1 shadow-lg">
        {actions.map((item) => (
          <Menu.Item key={item.label} disabled={busy} className={itemClass} onSelect={item.onSelect}>
            {item.label}
          </Menu.Item>
        ))}
        {actions.length > 0 && <Menu.Separator className="my-1 h-px bg-border" />}
        <Menu.Item disabled={busy} className={itemClass} onSelect={onViewLogs}>
          View Logs
        </Menu.Item>
        <Menu.Item disabled={busy} className={itemClass} onSelect={onViewJson}>
          View JSON
        </Menu.Item>
      </Menu.Content>
    </Menu.Root>
  );
}
