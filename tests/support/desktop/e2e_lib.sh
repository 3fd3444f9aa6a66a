# Helpers of the desktop application's end-to-end scripts (sourced by
# run_e2e.sh): starting the application and the agent, waiting for lines,
# windows and ports, answering dialogs, screenshots, the loopback example.
# Every process started here is ended when the script exits.

E2E_PIDS=()
trap 'e2e_cleanup' EXIT

e2e_cleanup() {
  local pid
  for pid in "${E2E_PIDS[@]}" ${E2E_WM_PID:-}; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  # Service processes run in process groups of their own; none may outlive the test.
  for pid in $(cat "$E2E_WORK/service-pids" 2>/dev/null); do
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
}

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$E2E_WORK"/logs/*.out "$E2E_WORK"/logs/*.err; do
    [ -s "$f" ] || continue
    echo "----- $(basename "$f")" >&2
    tail -n 40 "$f" >&2
  done
  exit 1
}

# wait_until TIMEOUT_SECONDS COMMAND...: true once COMMAND succeeds.
wait_until() {
  local timeout=$1
  shift
  local deadline=$((SECONDS + timeout))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

e2e_wait_for_wm() {
  wait_until 10 xdotool search --name '.*' >/dev/null 2>&1 || fail "no display"
  sleep 0.5
}

# start_app NAME [ENV=VALUE...]: starts the desktop application; its lines go
# to logs/NAME.out and logs/NAME.err; its pid is in APP_PID.
start_app() {
  local name=$1
  shift
  env "$@" "$ZORVANE_DESKTOP" >"$E2E_WORK/logs/$name.out" 2>"$E2E_WORK/logs/$name.err" &
  APP_PID=$!
  E2E_PIDS+=("$APP_PID")
}

out_of() { echo "$E2E_WORK/logs/$1.out"; }
err_of() { echo "$E2E_WORK/logs/$1.err"; }

has_line() { grep -qxF -- "$2" "$1"; }
# wait_line FILE LINE [TIMEOUT]
wait_line() { wait_until "${3:-30}" has_line "$1" "$2" || fail "no line '$2' in $(basename "$1")"; }

# The lines of FILE that are among the given ones, in their order there.
lines_among() {
  local file=$1
  shift
  local line
  while IFS= read -r line; do
    local wanted
    for wanted in "$@"; do
      if [ "$line" = "$wanted" ]; then echo "$line"; fi
    done
  done <"$file"
}

alive() { [ -e "/proc/$1" ] && ! grep -q '^[^)]*) Z' "/proc/$1/stat" 2>/dev/null; }

# wait_exit PID [TIMEOUT]: waits for the child to end; its code in EXIT_CODE.
wait_exit() {
  wait_until "${2:-30}" bash -c "! [ -e /proc/$1 ] || grep -q ') Z' /proc/$1/stat" || fail "process $1 did not end"
  EXIT_CODE=0
  wait "$1" || EXIT_CODE=$?
}

visible_windows() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null || true; }
window_count() { visible_windows "$1" | grep -c . || true; }
# wait_window TITLE [COUNT] [TIMEOUT]: waits until COUNT windows of that title
# are shown. The failure names what each look found, the last one included:
# a window that appears only after the wait ended shows as a late change.
wait_window() {
  local title=$1 count=${2:-1} timeout=${3:-30}
  local deadline=$((SECONDS + timeout)) seen="" now
  while :; do
    now=$(window_count "$title")
    [ "$now" -eq "$count" ] && return 0
    case " $seen " in *" $now "*) ;; *) seen="${seen:+$seen }$now" ;; esac
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.2
  done
  fail "expected $count window(s) '$title' within ${timeout}s; the looks found: $seen"
}
window_id() { visible_windows "$1" | head -n 1; }

# press TITLE KEYS...: activates the window of that title and sends the keys.
press() {
  local id
  id=$(window_id "$1")
  [ -n "$id" ] || fail "no window '$1' to press keys in"
  shift
  xdotool windowactivate --sync "$id" >/dev/null 2>&1 || true
  sleep 0.3
  xdotool key --clearmodifiers "$@"
}

# The pid listening on TCP PORT of 127.0.0.1 (empty when none).
listener_pid() { ss -Hltnp "sport = :$1" 2>/dev/null | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n 1; }
port_listening() { [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]; }

api_get() { curl -fsS --max-time 2 "http://127.0.0.1:7333$1"; }
# The page talks to the control API: its network process holds connections to it.
page_connected() { ss -Htnp state established "dport = :7333" 2>/dev/null | grep -q WebKitNetwork; }
api_up() { api_get /api/orchestrator/status >/dev/null 2>&1; }

screenshot() {
  mkdir -p "$ZORVANE_TEST_ARTEFACTS"
  import -window root "$ZORVANE_TEST_ARTEFACTS/$1"
  echo "screenshot: $ZORVANE_TEST_ARTEFACTS/$1"
}

# --- The loopback example ---------------------------------------------------
# Two services whose archives a loopback file server hands out: "echo" (a
# binary service on 127.0.0.1:7381) and "web" (a static site on 7382).
# Python here is the system's, not the first python3 on PATH: a version
# manager's shim there costs about a second a call.

E2E_ARCHIVE_PORT=7380

serve_archives() {
  /usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$ZORVANE_SOURCE_DIR/tests/fixtures/controller" \
    "$E2E_ARCHIVE_PORT" >"$E2E_WORK/logs/archives.log" 2>&1 &
  E2E_PIDS+=("$!")
  wait_until 30 port_listening "$E2E_ARCHIVE_PORT" || fail "archive server did not start"
}

example_manifest() {
  cat <<JSON
{"version": "e2e-1", "services": {
  "echo": {"label": "Echo", "type": "binary", "source": "http://127.0.0.1:$E2E_ARCHIVE_PORT/echo-service.tar.gz",
           "binary": "bin/server", "port": 7381, "args": ["7381"], "shutdown_timeout": "2s",
           "health_check": {"method": "tcp", "interval": "5s"}},
  "web": {"label": "Web", "type": "static", "source": "http://127.0.0.1:$E2E_ARCHIVE_PORT/web.zip",
          "port": 7382, "health_check": {"method": "http", "endpoint": "/index.html", "interval": "5s"}}}}
JSON
}

services_running() {
  local body
  body=$(api_get /api/services 2>/dev/null) || return 1
  [ "$(echo "$body" | grep -o '"state":"Running"' | grep -c .)" -ge 2 ]
}

# The pids of the running binary services, as the control API reports them
# (also remembered for the clean-up).
service_pids() {
  local pids
  pids=$(api_get /api/services | /usr/bin/python3 -c '
import json, sys
def walk(v):
    if isinstance(v, dict):
        for k, x in v.items():
            if k == "pid" and isinstance(x, int): print(x)
            else: walk(x)
    elif isinstance(v, list):
        for x in v: walk(x)
walk(json.load(sys.stdin))') || return 1
  echo "$pids" >>"$E2E_WORK/service-pids"
  echo "$pids"
}

# Applies the example through a run of the agent in this HOME and stops it:
# the history then holds the manifest, which the application's embedded
# orchestrator restores at its start (so the page's first-run rule, which
# would load the default manifest from the internet, stays out of it).
seed_example() {
  serve_archives
  "$ZORVANE_AGENT" run --api-enabled --api-port 7333 >"$E2E_WORK/logs/seed-agent.out" 2>"$E2E_WORK/logs/seed-agent.err" &
  local agent=$!
  E2E_PIDS+=("$agent")
  wait_until 30 api_up || fail "seed agent did not answer"
  example_manifest | curl -fsS --max-time 5 -H 'content-type: application/json' --data-binary @- \
    http://127.0.0.1:7333/api/manifest >/dev/null || fail "seed manifest refused"
  wait_until 40 services_running || fail "example services did not start under the agent"
  kill -TERM "$agent"
  wait_exit "$agent" 30
  [ "$EXIT_CODE" -eq 0 ] || fail "seed agent exited with $EXIT_CODE"
}
