import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { JsonViewer } from "./JsonViewer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement;

function render(element: React.ReactElement): string {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root!.render(element));
  return host.textContent ?? "";
}

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
});

const data = { a: { b: { c: { d: 1, e: 2 }, list: [1, 2, 3] } }, s: "x", n: null, t: true, empty: {}, none: [] };

describe("JSON tree", () => {
  it.each([
    ["expanded to depth 3, deeper containers collapsed", { data }, '{"a":{"b":{"c":{2keys},"list":[3items]}},"s":"x","n":null,"t":true,"empty":{},"none":[]}'],
    ["a smaller maximum depth", { data, maxDepth: 1 }, '{"a":{1keys},"s":"x","n":null,"t":true,"empty":{},"none":[]}'],
    ["collapsed from the top", { data, defaultExpanded: false }, "{6keys}"],
    ["the search filters the tree", { data, searchTerm: "list" }, '{"a":{"b":{"list":[3items]}}}'],
    ["a search with nothing left shows an empty object", { data, searchTerm: "zzz" }, "{}"],
  ])("%s", (_, props, text) => {
    expect(render(<JsonViewer {...props} />).replace(/\s+/g, "")).toBe(text);
  });

  it("the toggle opens a collapsed container", () => {
    render(<JsonViewer data={{ deep: { x: 1 } }} maxDepth={1} />);
    expect(host.textContent).toContain("1 keys");
    act(() => host.querySelector<HTMLButtonElement>('button[aria-label="Expand"]')!.click());
    expect(host.textContent).toContain('"x": 1');
  });
});
