// The log view of one service: search, level and line-count choices, line
// wrapping, live flag, refresh, selection, copy and download.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { Copy, Download, Pause, Play, RefreshCw, Terminal, WrapText } from "lucide-react";
import { toast } from "sonner";
import { countLevels, filterLines, LOG_LEVELS, type LogLevel, type LogLine } from "../logs/logLine";
import { keySelection, nextSelection, selectedText } from "../logs/selection";
import { renderAnsi } from "../logs/ansi";
import { Badge, IconButton as SharedIconButton, type Tone } from "./ui";

export const LINE_COUNTS = [50, 100, 200, 500, 1000];

const lineId = (position: number) => `log-line-${position}`;

const levelTone: Record<LogLevel, Tone> = { error: "red", warn: "yellow", info: "blue", debug: "gray", trace: "purple", unknown: "light" };
const levelName: Record<Exclude<LogLevel, "unknown">, string> = { error: "Error", warn: "Warn", info: "Info", debug: "Debug", trace: "Trace" };

export interface LogViewerProps {
  serviceName: string;
  lines: LogLine[];
  lineCount: number;
  onLineCountChange(count: number): void;
  live: boolean;
  onLiveChange(live: boolean): void;
  onRefresh(): void;
}

function AnsiText({ text }: { text: string }) {
  return (
    <>
      {renderAnsi(text).map((s, i) => (
        <span key={i} style={{ color: s.fg, backgroundColor: s.bg }}>
          {s.text}
        </span>
      ))}
    </>
  );
}

function IconButton({ label, onClick, children }: { label: string; onClick(): void; children: React.ReactNode }) {
  return (
    <SharedIconButton label={label} onClick={onClick} className="p-1.5" align="end">
      {children}
    </SharedIconButton>
  );
}

async function copyText(text: string, message: string) {
  try {
    await navigator.clipboard.writeText(text);
    toast.success(message);
  } catch (error) {
    console.error("Failed to copy:", error);
    toast.error("Failed to copy to clipboard");
  }
}

export function LogViewer({ serviceName, lines, lineCount, onLineCountChange, live, onLiveChange, onRefresh }: LogViewerProps) {
  const [term, setTerm] = useState("");
  const [level, setLevel] = useState<LogLevel | "all">("all");
  const [wrap, setWrap] = useState(false);
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [count, setCount] = useState(lineCount);

  const counts = useMemo(() => countLevels(lines), [lines]);
  const shown = useMemo(() => filterLines(lines, term, level), [lines, term, level]);
  const filtering = term !== "" || level !== "all";

  // Follows the end while the view was scrolled to within 10 px of it.
  const scroller = useRef<HTMLDivElement>(null);
  const nearEnd = useRef(true);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && nearEnd.current) el.scrollTop = el.scrollHeight;
  }, [shown]);

  // The line the keyboard acts on (0: none yet); a click makes the clicked line active.
  const [active, setActive] = useState(0);
  const click = (position: number, e: MouseEvent) => {
    if (e.shiftKey) window.getSelection()?.removeAllRanges();
    setSelected((s) => nextSelection(s, position, { shift: e.shiftKey, toggle: e.ctrlKey || e.metaKey }));
    setActive(position);
  };
  const key = (e: KeyboardEvent) => {
    const next = keySelection(selected, active, { key: e.key, shift: e.shiftKey, toggle: e.ctrlKey || e.metaKey }, shown.length);
    if (!next) return;
    e.preventDefault();
    setSelected(next.selected);
    setActive(next.active);
  };
  useEffect(() => {
    if (active > 0) document.getElementById(lineId(active))?.scrollIntoView({ block: "nearest" });
  }, [active]);

  const allText = () => shown.map((l) => l.raw).join("\n");
  const download = () => {
    const blob = new Blob([allText()], { type: "text/plain" });
    const url = URL.createObjectURL(blob);
    const a = document.createElement("a");
    a.href = url;
    a.download = `${serviceName}-logs-${Date.now()}.log`;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
    toast.success(`Downloaded logs for ${serviceName}`);
  };

  return (
    <div className="flex h-full flex-col gap-2">
      <div className="flex flex-wrap items-center gap-2 pr-8">
        <Terminal className="h-5 w-5" />
        <h3 className="font-semibold">{serviceName}</h3>
        <Badge tone="gray" data-testid="log-count">
          {filtering ? `${shown.length} of ${lines.length} lines` : `${shown.length} lines`}
        </Badge>
        <input
          className="h-8 w-48 rounded border border-border bg-background px-2 text-sm"
          placeholder="Search logs..."
          value={term}
          onChange={(e) => setTerm(e.target.value)}
        />
        <select aria-label="Log level" className="h-8 rounded border border-border bg-background px-2 text-sm" value={level} onChange={(e) => setLevel(e.target.value as LogLevel | "all")}>
          <option value="all">All levels</option>
          {LOG_LEVELS.map((l) => (
            <option key={l} value={l}>{`${levelName[l]} (${counts[l]})`}</option>
          ))}
        </select>
        <select
          aria-label="Line count"
          className="h-8 rounded border border-border bg-background px-2 text-sm"
          value={count}
          onChange={(e) => {
            setCount(Number(e.target.value));
            onLineCountChange(Number(e.target.value));
          }}
        >
          {LINE_COUNTS.map((n) => (
            <option key={n} value={n}>
              {n}
            </option>
          ))}
        </select>
        <div className="ml-auto flex items-center gap-1">
          <IconButton label="Toggle line wrapping" onClick={() => setWrap(!wrap)}>
            <WrapText className={`h-4 w-4 ${wrap ? "text-primary" : ""}`} />
          </IconButton>
          <IconButton label="Toggle auto-refresh" onClick={() => onLiveChange(!live)}>
            {live ? <Pause className="h-4 w-4" /> : <Play className="h-4 w-4" />}
          </IconButton>
          <IconButton label="Refresh logs" onClick={onRefresh}>
            <RefreshCw className="h-4 w-4" />
          </IconButton>
          {selected.size > 0 && (
            <>
              <IconButton label={`Copy ${selected.size} selected lines`} onClick={() => {
                const text = selectedText(shown, selected);
                void copyText(text.join("\n"), `${text.length} lines copied to clipboard`);
              }}>
                <span className="flex items-center gap-1 text-xs">
                  <Copy className="h-4 w-4" />
                  {selected.size}
                </span>
              </IconButton>
              <IconButton label="Clear selection" onClick={() => setSelected(new Set())}>
                <span className="px-1 text-sm">×</span>
              </IconButton>
            </>
          )}
          <IconButton label="Copy all logs" onClick={() => void copyText(allText(), "All logs copied to clipboard")}>
            <Copy className="h-4 w-4" />
          </IconButton>
          <IconButton label="Download logs" onClick={download}>
            <Download className="h-4 w-4" />
          </IconButton>
        </div>
      </div>
      {/* The shown lines are a listbox of options: selectable with the
          pointer and with the keyboard (keySelection), the active line
          announced through aria-activedescendant. */}
      <div
        ref={scroller}
        data-testid="log-lines"
        {...(shown.length > 0
          ? {
              role: "listbox",
              "aria-label": `Log lines of ${serviceName}`,
              "aria-multiselectable": true,
              "aria-activedescendant": active > 0 && active <= shown.length ? lineId(active) : undefined,
              tabIndex: 0,
              onKeyDown: key,
            }
          : {})}
        onScroll={(e) => {
          const el = e.currentTarget;
          nearEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 10;
        }}
        className="group min-h-0 flex-1 overflow-auto rounded border border-border bg-gray-950 font-mono text-xs text-gray-100 outline-none focus-visible:ring-2 focus-visible:ring-primary"
      >
        {shown.length === 0 ? (
          <p className="p-4 text-center text-gray-300">{filtering ? "No logs match your filters" : "No logs available"}</p>
        ) : (
          shown.map((line, i) => (
            <div
              key={i}
              id={lineId(i + 1)}
              role="option"
              data-testid="log-line"
              aria-selected={selected.has(i + 1)}
              onClick={(e) => click(i + 1, e)}
              className={`flex cursor-pointer select-none gap-2 px-2 py-0.5 hover:bg-white/5 ${selected.has(i + 1) ? "bg-blue-900/60" : ""} ${active === i + 1 ? "group-focus-visible:outline group-focus-visible:outline-1 group-focus-visible:-outline-offset-1 group-focus-visible:outline-blue-300" : ""}`}
            >
              <span className="w-10 shrink-0 text-right text-gray-400" data-testid="log-number">{i + 1}</span>
              <Badge tone={levelTone[line.level]} className="h-5 shrink-0">{line.level.toUpperCase()}</Badge>
              <span className={wrap ? "whitespace-pre-wrap break-all" : "whitespace-pre"}>
                <AnsiText text={line.message} />
              </span>
            </div>
          ))
        )}
      </div>
      <div className="flex gap-4 text-xs text-muted-foreground" data-testid="log-footer">
        <span>{live ? "Live" : "Paused"}</span>
        <span>Last updated: {new Date().toLocaleTimeString()}</span>
        <span>Lines: {shown.length}</span>
        {selected.size > 0 && <span>Selected: {selected.size}</span>}
      </div>
    </div>
  );
}
