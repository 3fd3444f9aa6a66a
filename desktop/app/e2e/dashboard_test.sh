# The window "Zorvane" appears and shows the dashboard of the embedded
# orchestrator with the example's services; the screenshot is kept as
# desktop-dashboard.png among the test artefacts.
seed_example
start_app app
wait_window Zorvane
wait_line "$(out_of app)" "✅ API server started on port 7333"
wait_until 40 services_running || fail "services did not start under the application"
[ "$(listener_pid 7333)" = "$APP_PID" ] || fail "the application does not serve port 7333"

wait_until 30 page_connected || fail "the page never connected to the control API"
sleep 4  # two polling rounds, so the cards show the running services

geometry=$(xdotool getwindowgeometry "$(window_id Zorvane)")
echo "$geometry" | grep -q "Geometry: 1200x800" || fail "window is not 1200x800: $geometry"
screenshot desktop-dashboard.png
colours=$(convert "$ZORVANE_TEST_ARTEFACTS/desktop-dashboard.png" -format %k info:)
[ "$colours" -gt 200 ] || fail "the screenshot looks empty ($colours colours)"

kill -TERM "$APP_PID"
wait_exit "$APP_PID" 30
[ "$EXIT_CODE" -eq 0 ] || fail "exit code $EXIT_CODE"
