// A badge counting down to a target time, recomputed every second.
import { countdown, type CountdownTone } from "../format/time";
import { Badge, useNow, type Tone } from "./ui";

const toneColour: Record<CountdownTone, Tone> = { overdue: "red", soon: "orange", near: "yellow", later: "blue", invalid: "gray" };

export function CountdownBadge({ target, showIcon = false, tone }: { target?: string | null; showIcon?: boolean; tone?: Tone }) {
  const now = useNow();
  if (!target) return null;
  const c = countdown(target, now);
  return (
    <Badge tone={tone ?? toneColour[c.tone]} data-testid="countdown" data-tone={c.tone} className={c.tone === "overdue" ? "animate-pulse" : ""}>
      {showIcon && <span>{c.tone === "overdue" ? "⚠️" : "⏱️"}</span>}
      {c.text}
    </Badge>
  );
}
