// A panel sliding up from the bottom edge over a dimmed backdrop, resized by
// dragging the bar along its top edge. It is a modal dialog: the focus
// moves into it when it opens (to its first control), Tab keeps it there,
// Escape or a click on the backdrop closes it, and the focus goes back to
// the control that opened it.
import { useEffect, useRef, useState, type ReactNode } from "react";
import * as Dialog from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import { useFocusReturn } from "./focusReturn";

export interface SheetProps {
  open: boolean;
  onClose(): void;
  children: ReactNode;
  // The dialog's name for screen readers.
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
  const giveFocusBack = useFocusReturn(open);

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

  return (
    <Dialog.Root open={open} onOpenChange={(shown) => !shown && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" data-testid="sheet-backdrop" />
        <Dialog.Content
          aria-describedby={undefined}
          data-height={height.toFixed(2)}
          onCloseAutoFocus={giveFocusBack}
          className="fixed inset-x-0 bottom-0 z-40 flex flex-col rounded-t-xl border-t border-border bg-card shadow-2xl outline-none"
          style={{ height: `${height}vh` }}
        >
          <Dialog.Title className="sr-only">{label}</Dialog.Title>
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
          <div className="min-h-0 flex-1 overflow-hidden px-4 pb-4">{children}</div>
          {/* After the content, so that the focus first goes to the content's own first control. */}
          <Dialog.Close className="absolute right-3 top-3 rounded p-1 hover:bg-muted" aria-label="Close">
            <X className="h-4 w-4" />
          </Dialog.Close>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
