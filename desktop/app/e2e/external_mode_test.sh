# With the agent registered in the (stand-in) service manager and answering
# on 7333, the application uses it: "📍 Service mode: external", no
# orchestrator and no listener of its own; SIGTERM leaves the agent running.
export PATH="$ZORVANE_SOURCE_DIR/tests/fixtures/desktop/bin:$PATH"
export XDG_CONFIG_HOME="$HOME/.config"
export FAKE_TOOL_LOG="$E2E_WORK/logs/tool.log" FAKE_TOOL_STATE="$E2E_WORK/tool-state"
mkdir -p "$XDG_CONFIG_HOME/systemd/user" "$FAKE_TOOL_STATE"
cat >"$XDG_CONFIG_HOME/systemd/user/com.qdz.zorvane.service" <<UNIT
[Service]
ExecStart=$ZORVANE_AGENT run --api-enabled --api-port 7333
UNIT
systemctl --user enable --now com.qdz.zorvane.service
wait_until 30 api_up || fail "the registered agent does not answer"
agent=$(listener_pid 7333)

start_app app
wait_line "$(out_of app)" "✅ External Zorvane is healthy" 30
expected=("🔍 Detecting service mode..." "✅ External service found in system service manager"
  "🏥 External service health check: healthy" "📡 Using external Zorvane service" "📍 Service mode: external"
  "Using external Zorvane service" "✅ External Zorvane is healthy")
got=$(lines_among "$(out_of app)" "${expected[@]}")
[ "$got" = "$(printf '%s\n' "${expected[@]}")" ] || fail "mode lines were: $got"
! has_line "$(out_of app)" "Starting embedded Zorvane orchestrator..." || fail "an embedded orchestrator started"
[ "$(listener_pid 7333)" = "$agent" ] || fail "port 7333 is not the agent's"
! ss -Hltnp 2>/dev/null | grep -q "pid=$APP_PID," || fail "the application listens on a TCP port"

kill -TERM "$APP_PID"
wait_exit "$APP_PID" 30
[ "$EXIT_CODE" -eq 0 ] || fail "exit code $EXIT_CODE"
has_line "$(out_of app)" "Graceful shutdown initiated: system signal" || fail "no shutdown line"
! has_line "$(out_of app)" "Stopping embedded Zorvane orchestrator..." || fail "stopped an orchestrator"
api_up || fail "the agent stopped with the application"
systemctl --user disable --now com.qdz.zorvane.service
