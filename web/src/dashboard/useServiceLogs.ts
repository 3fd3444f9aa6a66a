// The dashboard's log view: which service's lines are shown and whether the
// sheet is open, how many lines are read, and the live flag that reads them
// again while the sheet is open. A failed read says so in a toast and keeps
// the lines shown before.
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { appStore } from "../store/AppStore";
import { toLogLine, type LogLine } from "../logs/logLine";
import { visibleInterval } from "../clock/visibility";
import { maskNeverShown } from "../json/mask";

// While live, the open log view reads its lines again this often.
const LIVE_REFRESH_MS = 5000;

export function useServiceLogs() {
  const [logs, setLogs] = useState<{ name: string; lines: LogLine[] } | null>(null);
  const [open, setOpen] = useState(false);
  const [lineCount, setLineCount] = useState(100);
  const [live, setLive] = useState(false);

  const readLogs = async (name: string) => {
    const entries = await appStore.getState().fetchServiceLogs(name, lineCount);
    return entries.map((e) => toLogLine({ ...e, message: maskNeverShown(e.message) as string }));
  };
  const openLogsNow = async (name: string) => {
    try {
      setLogs({ name, lines: await readLogs(name) });
      setOpen(true);
    } catch (error) {
      console.error("Failed to fetch logs:", error);
      toast.error(`Failed to fetch logs for ${name}`);
    }
  };
  // One function for every card, so that the cards' props stay the same.
  const openLogsRef = useRef(openLogsNow);
  openLogsRef.current = openLogsNow;
  const openLogs = useCallback((name: string) => void openLogsRef.current(name), []);
  const refreshLogs = useCallback(async () => {
    if (!logs) return;
    try {
      const lines = await readLogs(logs.name);
      setLogs({ name: logs.name, lines });
    } catch (error) {
      console.error("Failed to refresh logs:", error);
      toast.error(`Failed to refresh logs for ${logs.name}`);
    }
  }, [logs?.name, lineCount]);

  useEffect(() => {
    if (!live || !open) return;
    // Not while the page is hidden; shown again, it reads at once.
    return visibleInterval(() => void refreshLogs(), LIVE_REFRESH_MS);
  }, [live, open, refreshLogs]);

  return {
    // The service last opened and its lines; null until a first read succeeds.
    shown: logs,
    open,
    close: () => setOpen(false),
    openLogs,
    lineCount,
    setLineCount,
    live,
    setLive,
    refresh: () => void refreshLogs(),
  };
}
