# The scenario of bench/desktop_idle.sh, sourced by the desktop end-to-end
# harness (tests/support/desktop/run_e2e.sh) inside Xvfb with e2e_lib.sh's
# helpers: the loopback example, the application, then one measurement per
# state: the dashboard, the settings page, back on the dashboard (for FULL
# the 10 minutes there), then the minimised window. BENCH_SECONDS, BENCH_FULL
# and BENCH_OUT come from the entry script.
here_bench=$ZORVANE_SOURCE_DIR/bench/desktop
sample() { python3 "$here_bench/proc_sample.py" "$@"; }

seed_example
start_app app
wait_window Zorvane
wait_line "$(out_of app)" "✅ API server started on port 7333"
wait_until 40 services_running || fail "services did not start under the application"
page_connected() { ss -Htnp state established "dport = :7333" 2>/dev/null | grep -q WebKitNetwork; }
wait_until 20 page_connected || fail "the page never connected to the control API"
sleep 10  # the dashboard has drawn its cards and the first health checks have run

echo "desktop_idle: measuring each state for ${BENCH_SECONDS}s"
screenshot bench-dashboard.png >/dev/null
dashboard=$(sample cpu "$APP_PID" "$BENCH_SECONDS")
echo "dashboard idle: $dashboard"

# The settings page: its button is the first control the keyboard reaches.
press Zorvane Tab Return
sleep 3
screenshot bench-settings.png >/dev/null
settings=$(sample cpu "$APP_PID" "$BENCH_SECONDS")
echo "settings page:  $settings"
# Back to the dashboard: "Back to Dashboard" is the settings page's first control.
press Zorvane Tab Return
sleep 3

memory5=null
memory10=null
if [ "$BENCH_FULL" = 1 ]; then
  echo "desktop_idle: 10 minutes on the dashboard"
  sleep 300
  memory5=$(sample mem "$APP_PID")
  echo "memory at 5 min:  $memory5"
  sleep 300
  memory10=$(sample mem "$APP_PID")
  echo "memory at 10 min: $memory10"
fi

# Minimised last, so that nothing depends on the window coming back.
xdotool windowminimize --sync "$(window_id Zorvane)" >/dev/null 2>&1 || xdotool windowminimize "$(window_id Zorvane)"
sleep 3
minimised=$(sample cpu "$APP_PID" "$BENCH_SECONDS")
echo "minimised:      $minimised"

cat >"$BENCH_OUT" <<JSON
{"seconds_per_state": $BENCH_SECONDS, "dashboard_idle": $dashboard, "settings_page": $settings,
 "minimised": $minimised, "memory_5min": $memory5, "memory_10min": $memory10}
JSON
python3 - "$BENCH_OUT" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print(f"\n{'state':<16}{'total %':>9}{'main %':>8}{'web %':>7}{'net %':>7}{'main RSS':>10}{'web RSS':>9}{'net RSS':>9}  (MiB)")
for name in ("dashboard_idle", "settings_page", "minimised"):
    s = r[name]
    g = lambda k, f: s.get(k, {}).get(f, float("nan"))
    print(f"{name:<16}{s['total_cpu_pct']:>9.2f}{g('main','cpu_pct'):>8.2f}{g('web','cpu_pct'):>7.2f}{g('network','cpu_pct'):>7.2f}"
          f"{g('main','rss_mib'):>10.1f}{g('web','rss_mib'):>9.1f}{g('network','rss_mib'):>9.1f}")
for name in ("memory_5min", "memory_10min"):
    s = r[name]
    if s:
        print(f"{name:<16}" + "  ".join(f"{k} RSS {v.get('rss_mib')} PSS {v.get('pss_mib')} USS {v.get('uss_mib')}" for k, v in s.items()))
verdict = []
verdict.append(("dashboard idle <= 3 %", r["dashboard_idle"]["total_cpu_pct"] <= 3))
verdict.append(("minimised <= 1 %", r["minimised"]["total_cpu_pct"] <= 1))
if r["memory_10min"]:
    m5, m10 = r["memory_5min"], r["memory_10min"]
    verdict.append(("web RSS <= 250 MB at 10 min", m10["web"]["rss_mib"] * 1.048576 <= 250))
    verdict.append(("main RSS <= 120 MB at 10 min", m10["main"]["rss_mib"] * 1.048576 <= 120))
    # Growth is read from the private pages: RSS and PSS also move with the
    # shared libraries' pages. A few per cent is the JavaScript heap's own swing.
    grew = [k for k in m10 if k in m5 and m10[k].get("uss_mib", 0) > m5[k].get("uss_mib", 0) * 1.03 + 1]
    verdict.append(("no growth from minute 5 to 10" + (f" (grew: {', '.join(grew)})" if grew else ""), not grew))
print()
for text, ok in verdict:
    print(f"{'met    ' if ok else 'MISSED '}{text}")
print(f"report: {sys.argv[1]}")
PY

kill -TERM "$APP_PID"
wait_exit "$APP_PID" 30
