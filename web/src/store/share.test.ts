import { describe, expect, it } from "vitest";
import { shareUnchanged } from "./share";

const api = { name: "api", status: { state: "Running", health: { status: "healthy", last_check: "10:00:00" } } };
const web = { name: "web", status: { state: "Running", pid: 7 } };

describe("structural sharing of polled documents", () => {
  it.each([
    ["an equal list", [api, web], () => [structuredClone(api), structuredClone(web)], { whole: true, kept: [0, 1] }],
    ["one service changed deep inside", [api, web], () => [{ ...structuredClone(api), status: { ...api.status, health: { status: "healthy", last_check: "10:00:05" } } }, structuredClone(web)], { whole: false, kept: [1] }],
    ["a service added at the end", [api], () => [structuredClone(api), structuredClone(web)], { whole: false, kept: [0] }],
    ["a service removed", [api, web], () => [structuredClone(api)], { whole: false, kept: [0] }],
    ["members in another order", [api], () => [{ status: structuredClone(api.status), name: "api" }], { whole: false, kept: [] }],
    ["a member that became null", [web], () => [{ name: "web", status: null }], { whole: false, kept: [] }],
  ])("%s", (_, held, next, expected) => {
    const shared = shareUnchanged(held, next());
    expect(shared).toEqual(next());
    expect(shared === held).toBe(expected.whole);
    const kept = shared.map((item, i) => (item === held[i] ? i : -1)).filter((i) => i >= 0);
    expect(kept).toEqual(expected.kept);
  });

  it("keeps the unchanged members of a changed document", () => {
    const held = { status: "running", host: { lan_ip: "192.168.1.20" }, reconciler: { last_pass_end: "10:00:00", services_running: 2 } };
    const next = structuredClone(held);
    next.reconciler.last_pass_end = "10:00:05";
    const shared = shareUnchanged(held, next);
    expect(shared).not.toBe(held);
    expect(shared.host).toBe(held.host);
    expect(shared.reconciler).not.toBe(held.reconciler);
    expect(shared).toEqual(next);
  });

  it.each([
    ["nothing held", null, { a: 1 }],
    ["a list held, an object answered", [1], { 0: 1 }],
    ["numbers", 1, 2],
  ])("takes the answer when the kinds differ: %s", (_, held, next) => {
    expect(shareUnchanged(held, next)).toBe(next);
  });
});
