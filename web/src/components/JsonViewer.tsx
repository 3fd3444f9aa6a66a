// A collapsible, coloured tree of a JSON value with the search filter.
import { useMemo, useState } from "react";
import { ChevronDown, ChevronRight } from "lucide-react";
import { filterJson } from "../json/filter";

export interface JsonNodeProps {
  name?: string;
  value: unknown;
  depth: number;
  defaultExpanded: boolean;
  maxDepth: number;
  isLast: boolean;
}

function Primitive({ value }: { value: unknown }) {
  if (typeof value === "string") return <span className="text-green-700 dark:text-green-400">{JSON.stringify(value)}</span>;
  if (typeof value === "number") return <span className="text-blue-700 dark:text-blue-400">{String(value)}</span>;
  if (typeof value === "boolean") return <span className="text-purple-700 dark:text-purple-400">{String(value)}</span>;
  if (value === null) return <span className="text-gray-600 dark:text-gray-400">null</span>;
  return <span>{String(value)}</span>;
}

export function JsonNode({ name, value, depth, defaultExpanded, maxDepth, isLast }: JsonNodeProps) {
  const container = value !== null && typeof value === "object";
  const entries: [string | undefined, unknown][] = !container
    ? []
    : Array.isArray(value)
      ? value.map((v) => [undefined, v])
      : Object.entries(value as Record<string, unknown>);
  const [expanded, setExpanded] = useState(defaultExpanded && depth < maxDepth);
  const key = name !== undefined ? <span className="text-rose-700 dark:text-rose-300">{JSON.stringify(name)}: </span> : null;
  const comma = isLast ? "" : ",";
  if (!container) {
    return (
      <div>
        {key}
        <Primitive value={value} />
        {comma}
      </div>
    );
  }
  const [open, close] = Array.isArray(value) ? ["[", "]"] : ["{", "}"];
  if (entries.length === 0) {
    return (
      <div>
        {key}
        {open + close}
        {comma}
      </div>
    );
  }
  const toggle = (
    <button type="button" aria-label={expanded ? "Collapse" : "Expand"} onClick={() => setExpanded(!expanded)} className="-ml-4 inline-flex w-4 align-middle">
      {expanded ? <ChevronDown className="h-3 w-3" /> : <ChevronRight className="h-3 w-3" />}
    </button>
  );
  if (!expanded) {
    const n = entries.length;
    return (
      <div>
        {toggle}
        {key}
        {open} <span className="text-muted-foreground">{Array.isArray(value) ? `${n} items` : `${n} keys`}</span> {close}
        {comma}
      </div>
    );
  }
  return (
    <div>
      <div>
        {toggle}
        {key}
        {open}
      </div>
      <div className="pl-5">
        {entries.map(([k, v], i) => (
          <JsonNode key={k ?? i} name={k} value={v} depth={depth + 1} defaultExpanded={defaultExpanded} maxDepth={maxDepth} isLast={i === entries.length - 1} />
        ))}
      </div>
      <div>
        {close}
        {comma}
      </div>
    </div>
  );
}

export interface JsonViewerProps {
  data: unknown;
  defaultExpanded?: boolean;
  maxDepth?: number;
  searchTerm?: string;
  compact?: boolean;
}

export function JsonViewer({ data, defaultExpanded = true, maxDepth = 3, searchTerm = "", compact = false }: JsonViewerProps) {
  const shown = useMemo(() => filterJson(data, searchTerm), [data, searchTerm]);
  return (
    <div data-testid="json-tree" className={`overflow-auto rounded border border-border bg-muted/40 p-3 pl-6 font-mono text-xs ${compact ? "" : "min-h-[200px]"}`}>
      {/* Remounted on a new search so the filtered tree opens afresh. */}
      <JsonNode key={searchTerm} value={shown} depth={0} defaultExpanded={defaultExpanded} maxDepth={maxDepth} isLast />
    </div>
  );
}
