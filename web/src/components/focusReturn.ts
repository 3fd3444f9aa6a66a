// Giving the keyboard focus back when a dialog or sheet closes, to the
// control that opened it.
//
// The dialogs are opened without a trigger of their own (from a button, a
// menu item, the end of a read), so the dialog kit has nothing to give the
// focus back to and it falls to the page body. useFocusReturn remembers,
// when the dialog opens, the focused control outside every dialog and menu,
// else the last one that had the focus; a focus inside a menu counts as one
// on the menu's button (the menu names it as its label), since the menu
// item that opened a dialog is gone once the menu closes, and a click on
// the button gives it no focus. Its handler goes to the dialog's
// close-auto-focus event.
import { useCallback, useLayoutEffect, useRef } from "react";

const LAYERS = '[role="dialog"], [role="alertdialog"], [role="menu"]';
const inLayer = (el: Element) => el.closest(LAYERS) !== null;

let lastOutside: HTMLElement | null = null;
if (typeof document !== "undefined") {
  document.addEventListener(
    "focusin",
    (event) => {
      const target = event.target;
      if (!(target instanceof HTMLElement)) return;
      const menu = target.closest('[role="menu"]');
      const button = menu ? document.getElementById(menu.getAttribute("aria-labelledby") ?? "") : null;
      if (button) lastOutside = button;
      else if (!inLayer(target)) lastOutside = target;
    },
    true,
  );
}

function opener(): HTMLElement | null {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body && !inLayer(active)) return active;
  return lastOutside?.isConnected ? lastOutside : null;
}

export function useFocusReturn(open: boolean): (event: Event) => void {
  const from = useRef<HTMLElement | null>(null);
  // Before the dialog moves the focus inside (its kit does that in an effect).
  useLayoutEffect(() => {
    if (open) from.current = opener();
  }, [open]);
  return useCallback((event: Event) => {
    event.preventDefault();
    const target = from.current;
    from.current = null;
    if (target?.isConnected) target.focus();
  }, []);
}
