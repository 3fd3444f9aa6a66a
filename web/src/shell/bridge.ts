// The desktop shell's bridge into its web view. The shell defines
// window.__ZORVANE_SHELL__ before any page script runs; in an ordinary browser
// it is absent, and the interface then never invokes a shell command.
export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __ZORVANE_SHELL__?: ShellBridge;
  }
}

export function shellBridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__ZORVANE_SHELL__;
}

export function isAppEnvironment(): boolean {
  return shellBridge() !== undefined;
}

// Opens a URL: inside the application through the shell's URL opener,
// elsewhere in a new browsing context.
export async function openUrl(url: string): Promise<void> {
  const shell = shellBridge();
  if (shell) {
    try {
      await shell.invoke("plugin:opener|open_url", { url });
    } catch (error) {
      console.error("Failed to open URL:", error);
      throw new Error(`Failed to open URL: ${url}`);
    }
    return;
  }
  // With "noopener" the browser hands back no window even when one opened, so
  // only a throwing open (a blocked or absent window API) is a failure.
  try {
    window.open(url, "_blank", "noopener,noreferrer");
  } catch {
    throw new Error(`Failed to open URL: ${url}. Pop-up blocker may have prevented opening.`);
  }
}
