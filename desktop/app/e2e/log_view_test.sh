# The log view's download and copy work inside the web view: "Download
# logs" saves the file into ~/Downloads, "Copy all logs" puts the lines on
# the clipboard. (Positions are those of the dashboard in the 1200 x 800
# window: the second card's menu, "View Logs", then the sheet's buttons.)
seed_example
start_app app
wait_window Zorvane
wait_until 40 services_running || fail "services did not start under the application"
sleep 4
id=$(window_id Zorvane)
click() { xdotool mousemove --window "$id" "$1" "$2" click 1; sleep "${3:-1}"; }
click 758 231      # the Echo card's menu
click 658 368 2    # View Logs
click 1138 313 2   # Download logs
saved() { compgen -G "$HOME/Downloads/echo-logs-*.log" >/dev/null; }
wait_until 10 saved || { screenshot log-view.png; fail "no log file in ~/Downloads"; }
grep -q "listening on 7381" "$HOME"/Downloads/echo-logs-*.log || fail "the saved file lacks the log lines"

click 1106 313     # Copy all logs
copied() { xclip -selection clipboard -o 2>/dev/null | grep -q "listening on 7381"; }
wait_until 10 copied || { screenshot log-view.png; fail "the clipboard does not hold the log lines"; }

kill -TERM "$APP_PID"
wait_exit "$APP_PID" 30
[ "$EXIT_CODE" -eq 0 ] || fail "exit code $EXIT_CODE"
