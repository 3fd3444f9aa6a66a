# The open-file limit: the application raises its soft limit to the hard one
# at start and says how many services that allows; the services its
# embedded orchestrator starts get the soft limit it started with.
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ] || [ "$hard" -gt 4096 ]; then hard=4096; fi
[ "$hard" -gt 256 ] || fail "a hard limit of $hard open files leaves nothing to raise"
seed_example
prlimit --nofile="256:$hard" -- "$ZORVANE_DESKTOP" >"$(out_of app)" 2>"$(err_of app)" &
APP_PID=$!
E2E_PIDS+=("$APP_PID")
wait_line "$(out_of app)" "✅ API server started on port 7333"
wait_until 40 services_running || fail "services did not start under the application"
grep -qF "Open files: limit $hard (raised from 256), room for about" "$(err_of app)" ||
  fail "no line about the raised open-file limit"

# "SOFT HARD" of a process's open files.
open_files() { sed -n 's/^Max open files *\([0-9]*\) *\([0-9]*\).*/\1 \2/p' "/proc/$1/limits"; }
[ "$(open_files "$APP_PID")" = "$hard $hard" ] || fail "the application's limit is $(open_files "$APP_PID")"
pids=$(service_pids) || fail "no service list"
[ -n "$pids" ] || fail "no service process found"
for pid in $pids; do
  [ "$(open_files "$pid")" = "256 $hard" ] || fail "service $pid has the limit $(open_files "$pid")"
done

kill -TERM "$APP_PID"
wait_exit "$APP_PID" 40
[ "$EXIT_CODE" -eq 0 ] || fail "exit code $EXIT_CODE"
