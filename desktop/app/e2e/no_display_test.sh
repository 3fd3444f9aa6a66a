# Without a display the application cannot start: exit code 101, a line on
# standard error, nothing left listening.
start_app app -u DISPLAY -u WAYLAND_DISPLAY
wait_exit "$APP_PID" 20
[ "$EXIT_CODE" -eq 101 ] || fail "exit code $EXIT_CODE"
grep -q "cannot open a display" "$(err_of app)" || fail "no reason on standard error"
! port_listening 7333 || fail "port 7333 listens"
