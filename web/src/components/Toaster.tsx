// The toast area of every page: bottom right, three at a time, four seconds
// each, following the system's colour scheme.
import { Toaster as Sonner } from "sonner";

export function Toaster() {
  return <Sonner position="bottom-right" visibleToasts={3} duration={4000} theme="system" richColors closeButton />;
}
