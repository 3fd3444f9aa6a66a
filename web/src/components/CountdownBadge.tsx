// A badge counting down to a target time, recomputed every second. Overdue
// it pulses slowly by stepping a ring around it with the clock's ticks: no
// CSS animation, which would repaint the page every frame, and no fading of
// its text, which would take the text below a readable contrast.
import { AlertTriangle, Timer } from "lucide-react";
import { countdown, type CountdownTone } from "../format/time";
import { Badge, useNow, type Tone } from "./ui";

const toneColour: Record<CountdownTone, Tone> = { overdue: "red", soon: "orange", near: "yellow", later: "blue", invalid: "gray" };

export function CountdownBadge({ target, showIcon = false, tone }: { target?: string | null; showIcon?: boolean; tone?: Tone }) {
  const now = useNow();
  if (!target) return null;
  const c = countdown(target, now);
  return (
    <Badge tone={tone ?? toneColour[c.tone]} data-testid="countdown" data-tone={c.tone} className={c.tone === "overdue" ? (Math.floor(now / 1000) % 2 === 0 ? "ring-2 ring-red-400" : "ring-0") : ""}>
      {showIcon && (c.tone === "overdue" ? <AlertTriangle aria-hidden className="h-3 w-3" /> : <Timer aria-hidden className="h-3 w-3" />)}
      {c.text}
    </Badge>
  );
}
