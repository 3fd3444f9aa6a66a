// The head of a service card: its label, which opens the access dialog when
// the service can be reached on the LAN, its name and description, the
// state badge and the action menu.
import type { ReactNode } from "react";
import type { ServiceInstance } from "../api/types";
import { Badge, Hover, type Tone } from "./ui";

const stateTone: Record<string, Tone> = { Running: "green", Stopped: "gray", Failed: "red", Starting: "blue", Stopping: "yellow" };

export interface ServiceCardHeaderProps {
  service: ServiceInstance;
  label: string;
  state: string;
  // Given for a service that can be reached: the label becomes its button.
  onAccess?(): void;
  menu: ReactNode;
}

export function ServiceCardHeader({ service, label, state, onAccess, menu }: ServiceCardHeaderProps) {
  return (
    <div className="flex items-start justify-between gap-2">
      <div className="min-w-0">
        <h3 className="font-semibold">
          {onAccess ? (
            <Hover label={`Click to access ${label}`}>
              <button type="button" onClick={onAccess} className="text-left text-primary hover:underline">
                {label}
              </button>
            </Hover>
          ) : (
            label
          )}
        </h3>
        {service.description ? (
          // Cut to one line; the whole text unfolds while the pointer is
          // over it or the keyboard focus is on it.
          <p
            tabIndex={0}
            data-testid="service-description"
            className="truncate text-xs text-muted-foreground outline-none hover:whitespace-normal hover:break-words focus:whitespace-normal focus:break-words focus-visible:ring-1 focus-visible:ring-primary"
          >
            {service.name} • {service.description}
          </p>
        ) : (
          <p className="truncate text-xs text-muted-foreground">{service.name}</p>
        )}
      </div>
      <div className="flex items-center gap-1">
        <Badge tone={stateTone[state] ?? "gray"} data-testid="state-badge">{state.toUpperCase()}</Badge>
        {menu}
      </div>
    </div>
  );
}
