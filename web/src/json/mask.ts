// Secrets in the JSON views: environment values whose names look like keys,
// tokens, passwords or secrets (and the sync key and encryption settings), and
// values rendered from the orchestrator's transient secret, are replaced by a
// mask until the user reveals them.
import { SYNC_ENCRYPTION_KEY } from "../settings";

export const MASK = "••••••••";

const SECRET_WORD = /(KEY|TOKEN|SECRET|PASSWORD|PASSWD|PWD|CREDENTIALS?|PASS)$/;
const TRANSIENT = "HostTransientSecret";

// SYNC_KEY, ENC_*, and names with a word such as API_KEY, apiToken,
// DB_PASSWORD or CLIENT_SECRET.
export function isSecretName(name: string): boolean {
  if (name.toUpperCase().startsWith("ENC_")) return true;
  const words = name
    .replace(/([a-z0-9])([A-Z])/g, "$1_$2")
    .toUpperCase()
    .split(/[^A-Z0-9]+/)
    .filter(Boolean);
  return words.some((w) => SECRET_WORD.test(w));
}

type Json = unknown;

function isObject(v: Json): v is Record<string, Json> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// Masks every "env" object's secret members anywhere in the value.
function maskEnv(value: Json): Json {
  if (Array.isArray(value)) return value.map(maskEnv);
  if (!isObject(value)) return value;
  const out: Record<string, Json> = {};
  for (const [key, item] of Object.entries(value)) {
    if (key === "env" && isObject(item)) {
      out[key] = Object.fromEntries(Object.entries(item).map(([k, v]) => [k, isSecretName(k) ? MASK : maskEnv(v)]));
    } else {
      out[key] = maskEnv(item);
    }
  }
  return out;
}

// The leaves of a rendered value whose template counterpart (same path in the
// manifest's or the override's text) refers to the transient secret are
// masked; the texts a bare reference rendered to are masked wherever they
// occur in the value.
function maskRendered(rendered: Json, templates: Json[]): Json {
  const secrets = new Set<string>();
  const walk = (value: Json, counterparts: Json[]): Json => {
    if (typeof value === "string") {
      const texts = counterparts.filter((c): c is string => typeof c === "string");
      if (texts.some((t) => t.includes(TRANSIENT))) {
        if (texts.some((t) => /^\s*\{\{\s*HostTransientSecret\s*\}\}\s*$/.test(t)) && value !== "") secrets.add(value);
        return MASK;
      }
      return value;
    }
    if (Array.isArray(value)) return value.map((v, i) => walk(v, counterparts.map((c) => (Array.isArray(c) ? c[i] : undefined))));
    if (isObject(value)) {
      return Object.fromEntries(
        Object.entries(value).map(([k, v]) => [k, walk(v, counterparts.map((c) => (isObject(c) ? c[k] : undefined)))]),
      );
    }
    return value;
  };
  const first = walk(rendered, templates);
  return secrets.size === 0 ? first : maskTexts(first, secrets);
}

// Every occurrence of one of the texts, anywhere in the value (keys too),
// becomes the mask.
export function maskTexts(value: Json, texts: Iterable<string>): Json {
  const list = [...texts].filter((t) => t !== "");
  if (list.length === 0) return value;
  const scrub = (v: Json): Json => {
    if (typeof v === "string") {
      let text = v;
      for (const t of list) text = text.split(t).join(MASK);
      return text;
    }
    if (Array.isArray(v)) return v.map(scrub);
    if (isObject(v)) return Object.fromEntries(Object.entries(v).map(([k, item]) => [scrub(k) as string, scrub(item)]));
    return v;
  };
  return scrub(value);
}

export interface MaskSources {
  // The service's definitions before rendering: its entry in the stored
  // manifest and its stored override.
  templates?: Json[];
}

export function maskSecrets(value: Json, sources: MaskSources = {}): Json {
  const templates = sources.templates ?? [];
  return maskEnv(templates.length > 0 ? maskRendered(value, templates) : value);
}

// Texts that are never shown, not even when secrets are revealed: the sync
// encryption key of this build.
export function maskNeverShown(value: Json): Json {
  return maskTexts(value, [SYNC_ENCRYPTION_KEY]);
}
