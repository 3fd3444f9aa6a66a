#!/usr/bin/env python3
"""Samples the desktop application's processes from /proc.

  proc_sample.py cpu APP_PID SECONDS   CPU of each process over SECONDS, and
                                       its memory at the end, as one JSON line
  proc_sample.py mem APP_PID           memory of each process now, one JSON line

The processes are the application (main) and, among its descendants, WebKit's
web process (web) and network process (network). CPU is the process's user
and system time (all its threads) over the wall time, in percent of one core.
Memory is the resident set (VmRSS), the proportional set (Pss) and the
pages the process alone holds (USS: its private pages), in MiB. RSS counts
the shared libraries whole (WebKit, JavaScriptCore, GTK and the software GL
stack make up about 100 MiB of the main process's); PSS shares them out
among every process that maps them, so it moves when other programs start.
"""
import json
import os
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")
KINDS = {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def parent_of(pid):
    stat = read(f"/proc/{pid}/stat")
    if stat is None:
        return None
    return int(stat[stat.rindex(")") + 2:].split()[1])


def processes(app):
    """{kind: pid} for the application and its WebKit helpers."""
    found = {"main": app}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        kind = KINDS.get((read(f"/proc/{pid}/comm") or "").strip())
        if kind is None:
            continue
        p = pid
        for _ in range(16):  # the helpers may sit below a launcher process
            p = parent_of(p)
            if p is None or p <= 1:
                break
            if p == app:
                found.setdefault(kind, pid)
                break
    return found


def cpu_ticks(pid):
    stat = read(f"/proc/{pid}/stat")
    if stat is None:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def memory(pid):
    out = {}
    for line in (read(f"/proc/{pid}/status") or "").splitlines():
        if line.startswith("VmRSS:"):
            out["rss_mib"] = round(int(line.split()[1]) / 1024, 1)
    private = 0
    for line in (read(f"/proc/{pid}/smaps_rollup") or "").splitlines():
        if line.startswith("Pss:"):
            out["pss_mib"] = round(int(line.split()[1]) / 1024, 1)
        elif line.startswith(("Private_Clean:", "Private_Dirty:")):
            private += int(line.split()[1])
    out["uss_mib"] = round(private / 1024, 1)
    return out


def main():
    mode, app = sys.argv[1], int(sys.argv[2])
    procs = processes(app)
    result = {}
    if mode == "cpu":
        seconds = float(sys.argv[3])
        start = {k: cpu_ticks(p) for k, p in procs.items()}
        t0 = time.monotonic()
        time.sleep(seconds)
        wall = time.monotonic() - t0
        total = 0.0
        for kind, pid in procs.items():
            end = cpu_ticks(pid)
            if start[kind] is None or end is None:
                continue
            pct = round((end - start[kind]) / TICKS / wall * 100, 2)
            total += pct
            result[kind] = {"pid": pid, "cpu_pct": pct, **memory(pid)}
        result["total_cpu_pct"] = round(total, 2)
    else:
        for kind, pid in procs.items():
            result[kind] = {"pid": pid, **memory(pid)}
    print(json.dumps(result))


main()
