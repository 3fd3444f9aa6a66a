# A second launch shows, focuses and restores the running window, opens no
# window of its own and exits 0.
start_app app
wait_window Zorvane
wait_line "$(out_of app)" "📍 Service mode: embedded"
first=$APP_PID

xdotool windowminimize --sync "$(window_id Zorvane)"
wait_window Zorvane 0

start_app second
wait_exit "$APP_PID" 30
[ "$EXIT_CODE" -eq 0 ] || fail "second launch exit code $EXIT_CODE"
[ ! -s "$(out_of second)" ] || fail "second launch printed: $(cat "$(out_of second)")"
wait_window Zorvane 1
alive "$first" || fail "the first instance ended"

kill -TERM "$first"
wait_exit "$first" 30
[ "$EXIT_CODE" -eq 0 ] || fail "exit code $EXIT_CODE"
