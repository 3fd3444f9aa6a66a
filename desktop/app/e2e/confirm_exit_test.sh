# Closing the window asks "Confirm Exit": No keeps the window and the
# process; two close requests show two dialogs; Yes ends the process with 0
# after the graceful shutdown.
start_app app
wait_window Zorvane
wait_line "$(out_of app)" "✅ API server started on port 7333"

press Zorvane alt+F4
wait_window "Confirm Exit" 1
press "Confirm Exit" alt+n
wait_window "Confirm Exit" 0
sleep 0.5
alive "$APP_PID" || fail "the application ended after No"
[ "$(window_count Zorvane)" -eq 1 ] || fail "the window is gone after No"
! has_line "$(out_of app)" "Graceful shutdown initiated: user confirmation" || fail "No shut down"

press Zorvane alt+F4
wait_window "Confirm Exit" 1
press Zorvane alt+F4
wait_window "Confirm Exit" 2
press "Confirm Exit" alt+y
wait_exit "$APP_PID" 30
[ "$EXIT_CODE" -eq 0 ] || fail "exit code $EXIT_CODE"
expected=("Graceful shutdown initiated: user confirmation" "Stopping embedded Zorvane orchestrator..."
  "API server shutdown signal sent")
got=$(lines_among "$(out_of app)" "${expected[@]}")
[ "$got" = "$(printf '%s\n' "${expected[@]}")" ] || fail "shutdown lines were: $got"
