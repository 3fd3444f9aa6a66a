import { afterEach, describe, expect, it, vi } from "vitest";
import { isAppEnvironment, openUrl } from "./bridge";

afterEach(() => {
  delete window.__ZORVANE_SHELL__;
});

describe("URL opener", () => {
  it("inside the application asks the shell's URL opener and nothing else", async () => {
    const invoke = vi.fn(() => Promise.resolve());
    window.__ZORVANE_SHELL__ = { invoke };
    const open = vi.spyOn(window, "open");
    expect(isAppEnvironment()).toBe(true);
    await openUrl("http://192.168.1.5:8080");
    expect(invoke).toHaveBeenCalledExactlyOnceWith("plugin:opener|open_url", { url: "http://192.168.1.5:8080" });
    expect(open).not.toHaveBeenCalled();
  });

  it("a failing shell command is logged and raised with the URL", async () => {
    window.__ZORVANE_SHELL__ = { invoke: () => Promise.reject(new Error("denied")) };
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(openUrl("http://x.test")).rejects.toThrow(/^Failed to open URL: http:\/\/x\.test$/);
    expect(logged).toHaveBeenCalled();
  });

  it("in an ordinary browser opens a new browsing context without opener or referrer", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    expect(isAppEnvironment()).toBe(false);
    await openUrl("http://localhost:8080");
    expect(open).toHaveBeenCalledExactlyOnceWith("http://localhost:8080", "_blank", "noopener,noreferrer");
    open.mockImplementation(() => {
      throw new Error("blocked");
    });
    await expect(openUrl("http://localhost:8080")).rejects.toThrow(
      "Failed to open URL: http://localhost:8080. Pop-up blocker may have prevented opening.",
    );
  });
});
