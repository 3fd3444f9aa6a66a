// A panel sliding up from the bottom edge over a dimmed backdrop, resized by
// dragging the bar along its top edge.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { X } from "lucide-react";

export interface SheetProps {
  open: boolean;
  onClose(): void;
  children: ReactNode;
  label: string;
  defaultHeight?: number;
  minHeight?: number;
  maxHeight?: number;
  // Back to the default height each time it opens (and the resize cursor on
  // the page while dragging); otherwise the last height stays.
  resetOnOpen?: boolean;
}

export const clampHeight = (h: number, min: number, max: number) => Math.min(max, Math.max(min, h));

export function ResizableBottomSheet({ open, onClose, children, label, defaultHeight = 65, minHeight = 25, maxHeight = 90, resetOnOpen = false }: SheetProps) {
  const [height, setHeight] = useState(defaultHeight);
  const drag = useRef<{ y: number; height: number } | null>(null);
  const [dragging, setDragging] = useState(false);

  useEffect(() => {
    if (open && resetOnOpen) setHeight(defaultHeight);
  }, [open, resetOnOpen, defaultHeight]);

  useEffect(() => {
    if (!dragging) return;
    const move = (e: PointerEvent) => {
      const start = drag.current;
      if (!start) return;
      setHeight(clampHeight(start.height + ((start.y - e.clientY) / window.innerHeight) * 100, minHeight, maxHeight));
    };
    const up = () => {
      drag.current = null;
      setDragging(false);
    };
    if (resetOnOpen) document.body.style.cursor = "ns-resize";
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      if (resetOnOpen) document.body.style.cursor = "";
    };
  }, [dragging, minHeight, maxHeight, resetOnOpen]);

  useEffect(() => {
    if (!open) return;
    const key = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [open, onClose]);

  if (!open) return null;
  return (
    <div className="fixed inset-0 z-40">
      <div className="absolute inset-0 bg-black/40" onClick={onClose} data-testid="sheet-backdrop" />
      <div
        role="dialog"
        aria-label={label}
        data-height={height.toFixed(2)}
        className="absolute inset-x-0 bottom-0 flex flex-col rounded-t-xl border-t border-border bg-card shadow-2xl"
        style={{ height: `${height}vh` }}
      >
        <div
          data-testid="sheet-drag-bar"
          className="flex h-4 shrink-0 cursor-ns-resize touch-none items-center justify-center"
          onPointerDown={(e) => {
            e.preventDefault();
            drag.current = { y: e.clientY, height };
            setDragging(true);
          }}
        >
          <div className="h-1.5 w-12 rounded-full bg-muted-foreground/40" />
        </div>
        <button type="button" onClick={onClose} className="absolute right-3 top-3 rounded p-1 hover:bg-muted">
          <X className="h-4 w-4" />
          <span className="sr-only">Close</span>
        </button>
        <div className="min-h-0 flex-1 overflow-hidden px-4 pb-4">{children}</div>
      </div>
    </div>
  );
}
