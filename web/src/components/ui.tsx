// Small shared pieces of the dashboard: badges, hover labels and
// confirmation dialogs; the one-second clock the countdowns and uptimes read
// is the page's shared clock.
import { useState, type ReactNode } from "react";
import * as AlertDialog from "@radix-ui/react-alert-dialog";
import { Button } from "./Button";
import { useFocusReturn } from "./focusReturn";

export { useNow } from "../clock/clock";

export type Tone = "green" | "gray" | "red" | "blue" | "yellow" | "orange" | "purple" | "light";

const tones: Record<Tone, string> = {
  green: "bg-green-100 text-green-800 border-green-200 dark:bg-green-900/40 dark:text-green-300",
  gray: "bg-gray-100 text-gray-700 border-gray-200 dark:bg-gray-800 dark:text-gray-300",
  red: "bg-red-100 text-red-800 border-red-200 dark:bg-red-900/40 dark:text-red-300",
  blue: "bg-blue-100 text-blue-800 border-blue-200 dark:bg-blue-900/40 dark:text-blue-300",
  yellow: "bg-yellow-100 text-yellow-800 border-yellow-200 dark:bg-yellow-900/40 dark:text-yellow-300",
  orange: "bg-orange-100 text-orange-800 border-orange-200 dark:bg-orange-900/40 dark:text-orange-300",
  purple: "bg-purple-100 text-purple-800 border-purple-200 dark:bg-purple-900/40 dark:text-purple-300",
  light: "bg-gray-50 text-gray-500 border-gray-200 dark:bg-gray-900 dark:text-gray-400",
};

export function Badge({ tone = "gray", outline = false, className = "", children, ...rest }:
  { tone?: Tone; outline?: boolean; className?: string; children: ReactNode; "data-testid"?: string; "data-tone"?: string }) {
  const look = outline ? "border-border bg-transparent" : tones[tone];
  return (
    <span className={`inline-flex items-center gap-1 rounded border px-2 py-0.5 text-xs font-semibold ${look} ${className}`} {...rest}>
      {children}
    </span>
  );
}

// A label shown while the pointer is over its anchor or the keyboard focus is
// inside it; the page's own hover labels, in place of the browser's native
// tooltips (a `title`), which stay over the page after a click until the
// pointer moves. A press hides the label until the pointer comes back, and
// a focus given by the pointer shows none. The label exists only while
// shown: a hidden one would still be laid out again at every tick of the
// countdowns it may hold. `align` "end" opens it towards the left, for
// anchors at the right edge.
export function Hover({ label, children, className = "", align = "start" }: { label: ReactNode; children: ReactNode; className?: string; align?: "start" | "end" }) {
  const [pointer, setPointer] = useState(false);
  const [focus, setFocus] = useState(false);
  return (
    <span
      className={`relative inline-flex items-center ${className}`}
      onPointerEnter={() => setPointer(true)}
      onPointerLeave={() => setPointer(false)}
      onPointerDown={() => setPointer(false)}
      onFocus={(e) => setFocus(e.target instanceof Element && e.target.matches(":focus-visible"))}
      onBlur={() => setFocus(false)}
    >
      {children}
      {(pointer || focus) && (
        <span
          role="tooltip"
          className={`pointer-events-none absolute top-full z-30 mt-1 w-max max-w-xs rounded-md border border-border bg-card p-2 text-xs text-foreground shadow-lg ${align === "end" ? "right-0" : "left-0"}`}
        >
          {label}
        </span>
      )}
    </span>
  );
}

// A button showing only an icon: its label is its accessible name and its
// hover label.
export function IconButton({ label, onClick, disabled, className = "p-2", align, children }:
  { label: string; onClick(): void; disabled?: boolean; className?: string; align?: "start" | "end"; children: ReactNode }) {
  return (
    <Hover label={label} align={align}>
      <button type="button" aria-label={label} disabled={disabled} onClick={onClick} className={`rounded hover:bg-muted disabled:opacity-50 ${className}`}>
        {children}
      </button>
    </Hover>
  );
}

export interface ConfirmProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  title: string;
  text: ReactNode;
  confirm: string;
  danger?: boolean;
  // The confirm button's colour; `danger` is red.
  tone?: "red" | "amber" | "blue";
  onConfirm(): void;
}

const confirmTones = { red: "!bg-red-700 !text-white", amber: "!bg-amber-700 !text-white", blue: "!bg-blue-700 !text-white" };

export function ConfirmDialog({ open, onOpenChange, title, text, confirm, danger = false, tone, onConfirm }: ConfirmProps) {
  const look = tone ? confirmTones[tone] : danger ? confirmTones.red : "";
  const giveFocusBack = useFocusReturn(open);
  return (
    <AlertDialog.Root open={open} onOpenChange={onOpenChange}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
        <AlertDialog.Content onCloseAutoFocus={giveFocusBack} className="fixed left-1/2 top-1/2 z-50 w-full max-w-md -translate-x-1/2 -translate-y-1/2 space-y-4 rounded-lg border border-border bg-card p-6 shadow-xl">
          <AlertDialog.Title className="text-lg font-semibold">{title}</AlertDialog.Title>
          <AlertDialog.Description asChild>
            <div className="space-y-2 text-sm text-muted-foreground">{text}</div>
          </AlertDialog.Description>
          <div className="flex justify-end gap-2">
            <AlertDialog.Cancel asChild>
              <Button variant="outline">Cancel</Button>
            </AlertDialog.Cancel>
            <AlertDialog.Action asChild>
              <Button className={look} onClick={onConfirm}>
                {confirm}
              </Button>
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
