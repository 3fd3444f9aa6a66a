// The route table: three lazily loaded pages under the root layout and a
// catch-all that shows "Not Found" inside it.
import { createBrowserRouter, type RouteObject } from "react-router";
import { RootLayout } from "./layout/RootLayout";
import { AppErrorBoundary, NotFound, RouteErrorBlock } from "./layout/ErrorScreens";

export const routes: RouteObject[] = [
  {
    path: "/",
    element: (
      <AppErrorBoundary>
        <RootLayout />
      </AppErrorBoundary>
    ),
    children: [
      { index: true, errorElement: <RouteErrorBlock />, lazy: async () => ({ Component: (await import("./pages/Dashboard")).Dashboard }) },
      { path: "configure", errorElement: <RouteErrorBlock />, lazy: async () => ({ Component: (await import("./pages/Configure")).Configure }) },
      { path: "settings", errorElement: <RouteErrorBlock />, lazy: async () => ({ Component: (await import("./pages/Settings")).Settings }) },
      { path: "*", element: <NotFound /> },
    ],
  },
];

export function createAppRouter() {
  return createBrowserRouter(routes);
}
