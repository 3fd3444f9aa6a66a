// A badge counting down to a target time, recomputed every second. Overdue
// it pulses slowly by stepping its opacity with the clock's ticks: no CSS
// animation, which would repaint the page every frame.
import { countdown, type CountdownTone } from "../format/time";
import { Badge, useNow, type Tone } from "./ui";

const toneColour: Record<CountdownTone, Tone> = { overdue: "red", soon: "orange", near: "yellow", later: "blue", invalid: "gray" };

export function CountdownBadge({ target, showIcon = false, tone }: { target?: string | null; showIcon?: boolean; tone?: Tone }) {
  const now = useNow();
  if (!target) return null;
  const c = countdown(target, now);
  return (
    <Badge tone={tone ?? toneColour[c.tone]} data-testid="countdown" data-tone={c.tone} className={c.tone === "overdue" ? (Math.floor(now / 1000) % 2 === 0 ? "opacity-100" : "opacity-60") : ""}>
      {showIcon && <span>{c.tone === "overdue" ? "⚠️" : "⏱️"}</span>}
      {c.text}
    </Badge>
  );
}
