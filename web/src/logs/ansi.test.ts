import { describe, expect, it } from "vitest";
import { color256, renderAnsi } from "./ansi";

const E = "\x1b";
const RED = "#cd3131";
const BRIGHT_GREEN = "#23d18b";

describe("terminal colour renderer", () => {
  it.each([
    ["plain text", "hello", [{ text: "hello" }]],
    ["16-colour foreground and reset", `${E}[31merr${E}[0m ok`, [{ text: "err", fg: RED }, { text: " ok" }]],
    ["bright foreground, bold dropped", `${E}[1;92mgo`, [{ text: "go", fg: BRIGHT_GREEN }]],
    ["background and default foreground", `${E}[31;44mx${E}[39my`, [{ text: "x", fg: RED, bg: "#2472c8" }, { text: "y", bg: "#2472c8" }]],
    ["256-colour cube and gray", `${E}[38;5;196ma${E}[48;5;244mb`, [{ text: "a", fg: "#ff0000" }, { text: "b", fg: "#ff0000", bg: "#808080" }]],
    ["24-bit colours", `${E}[38;2;1;2;3;48;2;255;128;0mz`, [{ text: "z", fg: "#010203", bg: "#ff8000" }]],
    ["empty SGR resets", `${E}[31ma${E}[mb`, [{ text: "a", fg: RED }, { text: "b" }]],
    ["underline and other attributes change nothing", `${E}[4;5;7mu`, [{ text: "u" }]],
    ["cursor movement and erase are dropped", `a${E}[2K${E}[1Ab${E}[?25l`, [{ text: "ab" }]],
    ["OSC title and two-byte escapes are dropped", `${E}]0;title\x07x${E}]8;;u${E}\\y${E}(Bz`, [{ text: "xyz" }]],
    ["carriage return overwrites the start", "progress 10%\rdone", [{ text: "doneress 10%" }]],
    ["carriage return keeps the colour of each cell", `${E}[31mabcd${E}[0m\rXY`, [{ text: "XY" }, { text: "cd", fg: RED }]],
    ["backspace deletes the character before it", "abc\b\bd", [{ text: "ad" }]],
    ["backspace at the line start does nothing", "\bab", [{ text: "ab" }]],
    ["backspace after carriage return", "abc\r\bx", [{ text: "xbc" }]],
    ["an unterminated escape at the end is dropped", `ok${E}[31`, [{ text: "ok" }]],
    ["empty input", "", []],
  ])("%s", (_, text, segments) => {
    expect(renderAnsi(text)).toEqual(segments);
  });

  it("maps the 256-colour palette", () => {
    expect([color256(1), color256(16), color256(21), color256(231), color256(232), color256(255), color256(256)]).toEqual([
      RED, "#000000", "#0000ff", "#ffffff", "#080808", "#eeeeee", undefined,
    ]);
  });
});
