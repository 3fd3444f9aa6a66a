// Start-up of the interface: window-wide error logging, the router, and the
// render into the root element.
import { createRoot } from "react-dom/client";
import { RouterProvider } from "react-router";
import { createAppRouter } from "./router";
import { startEarlyProbe } from "./layout/ServiceReadinessGate";
import "./styles.css";

// The control API's first readiness probe goes out before anything else, in
// parallel with the page script that the router loads first.
startEarlyProbe();

window.addEventListener("unhandledrejection", (event) => {
  console.error("[Global] Unhandled Promise rejection:", event.reason);
});
window.addEventListener("error", (event) => {
  console.error("[Global] Unhandled error:", event.error ?? event.message);
});

const router = createAppRouter();
const root = document.getElementById("root");
if (root) {
  createRoot(root).render(<RouterProvider router={router} />);
} else {
  console.error("[Fatal] Root element not found!");
  document.body.innerHTML =
    '<p style="display:flex;align-items:center;justify-content:center;height:100vh;margin:0">Failed to initialize application. Please reload.</p>';
}
