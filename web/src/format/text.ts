// Texts the control API writes, made to read as the rest of the page: the
// times inside a message shown as local dates and times, and the places
// where a long URL may break across lines.

// An RFC 3339 time as the agent writes it: seconds, any number of fraction
// digits (nanoseconds), "Z" or an offset.
const TIME = /\b(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(\.\d+)?(Z|[+-]\d{2}:?\d{2})\b/g;

// The local date and time of the page (the status bar's form).
export const localDateTime = (ms: number) => new Date(ms).toLocaleString();

function parseTime(seconds: string, fraction: string | undefined, zone: string): number {
  const millis = fraction ? fraction.slice(0, 4).padEnd(4, "0") : "";
  const offset = zone === "Z" || zone.includes(":") ? zone : `${zone.slice(0, 3)}:${zone.slice(3)}`;
  return Date.parse(`${seconds}${millis}${offset}`);
}

// `text` with every time in it replaced by `format` of it; a time that does
// not parse (a 13th month, say) stays as it was.
export function localTimesIn(text: string, format: (ms: number) => string = localDateTime): string {
  return text.replace(TIME, (whole, seconds: string, fraction: string | undefined, zone: string) => {
    const ms = parseTime(seconds, fraction, zone);
    return Number.isNaN(ms) ? whole : format(ms);
  });
}

// The URL cut into pieces between which a line may break: after a slash
// (but not inside the "//" of the scheme), and before a dot, "?", "&", "#"
// or "=". The pieces joined give the URL back.
export function urlPieces(url: string): string[] {
  const pieces: string[] = [];
  let current = "";
  for (let i = 0; i < url.length; i++) {
    const c = url[i];
    if (".?&#=".includes(c) && current !== "") {
      pieces.push(current);
      current = "";
    }
    current += c;
    if (c === "/" && url[i + 1] !== "/") {
      pieces.push(current);
      current = "";
    }
  }
  if (current !== "") pieces.push(current);
  return pieces;
}
