# The log view's download and copy work inside the web view: "Download
# logs" saves the file into ~/Downloads, "Copy all logs" puts the lines on
# the clipboard. (Positions are those of the dashboard in the 1200 x 800
# window: the second card's menu, "View Logs", then the sheet's buttons.)
seed_example
start_app app
wait_window Zorvane
wait_until 40 services_running || fail "services did not start under the application"
wait_until 30 page_connected || fail "the page never connected to the control API"
id=$(window_id Zorvane)
click() { xdotool mousemove --window "$id" "$1" "$2" click 1; sleep "${3:-1}"; }
# The file is complete once it holds the lines (the web view writes it in steps).
saved() { grep -qs "listening on 7381" "$HOME"/Downloads/echo-logs-*.log; }
# A download has begun once the application names its file.
begun() { grep -qs "Download saved" "$(out_of app)" "$(err_of app)"; }
# The cards appear after the page's first polling rounds; a click before that
# meets no menu. So the steps are tried again, after an Escape, until the file
# is there; a missing download fails after three rounds. A round whose clicks
# began no download goes on to the next one without waiting for a file.
for round in 1 2 3; do
  click 758 231      # the Echo card's menu
  click 658 368 2    # View Logs
  click 1138 313 2   # Download logs
  wait_until 10 begun && wait_until 20 saved && break
  [ "$round" -lt 3 ] || { screenshot log-view.png; fail "no complete log file in ~/Downloads after $round rounds: $(ls "$HOME/Downloads" 2>&1)"; }
  xdotool key Escape
  sleep 1
done

click 1106 313     # Copy all logs
copied() { xclip -selection clipboard -o 2>/dev/null | grep -q "listening on 7381"; }
wait_until 30 copied || { screenshot log-view.png; fail "the clipboard does not hold the log lines"; }

kill -TERM "$APP_PID"
wait_exit "$APP_PID" 30
[ "$EXIT_CODE" -eq 0 ] || fail "exit code $EXIT_CODE"
