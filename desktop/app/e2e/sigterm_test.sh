# SIGTERM: the shutdown lines in order, exit code 0, and no service process
# or listener left behind.
seed_example
start_app app
wait_line "$(out_of app)" "✅ API server started on port 7333"
wait_until 40 services_running || fail "services did not start under the application"
pids=$(service_pids) || fail "no service list"
[ -n "$pids" ] || fail "no service process found"

kill -TERM "$APP_PID"
wait_exit "$APP_PID" 40
[ "$EXIT_CODE" -eq 0 ] || fail "exit code $EXIT_CODE"

expected=("Received terminate signal" "Graceful shutdown initiated: system signal"
  "Stopping embedded Zorvane orchestrator..." "API server shutdown signal sent")
got=$(lines_among "$(out_of app)" "${expected[@]}")
[ "$got" = "$(printf '%s\n' "${expected[@]}")" ] || fail "shutdown lines were: $got"
for pid in $pids; do
  ! alive "$pid" || fail "service process $pid still runs"
done
for port in 7333 7381 7382; do
  ! port_listening "$port" || fail "port $port still listens"
done
