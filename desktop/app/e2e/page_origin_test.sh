# The page calls the control API at http://localhost:7333 with the Origin
# "zorvane://localhost", the API's default allowed origin. Here a recorder
# holds the port, so the application's own server cannot bind: it says so,
# shows "API Server Startup Failed" and, once that is answered, shuts down
# with exit code 0.
/usr/bin/python3 - "$E2E_WORK/origins.txt" >"$E2E_WORK/logs/recorder.log" 2>&1 <<'PY' &
import http.server, sys
log = sys.argv[1]
class Recorder(http.server.BaseHTTPRequestHandler):
    def answer(self):
        with open(log, "a") as f:
            f.write("%s %s %s\n" % (self.command, self.path, self.headers.get("Origin")))
        self.send_response(503)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_GET = do_POST = do_OPTIONS = answer
    def log_message(self, *args): pass
http.server.HTTPServer(("127.0.0.1", 7333), Recorder).serve_forever()
PY
E2E_PIDS+=("$!")
wait_until 30 port_listening 7333 || fail "recorder did not start"

start_app app
wait_until 30 grep -q "GET /api/orchestrator/status" "$E2E_WORK/origins.txt" || fail "the page sent no request"
origins=$(awk '{print $3}' "$E2E_WORK/origins.txt" | sort -u)
[ "$origins" = "zorvane://localhost" ] || fail "the page sent the origins: $origins"
grep -q "^$(printf '%s' "❌ Failed to start API server: ")" "$(err_of app)" || fail "no bind failure line"

wait_window "API Server Startup Failed" 1 30
press "API Server Startup Failed" Return
wait_exit "$APP_PID" 30
[ "$EXIT_CODE" -eq 0 ] || fail "exit code $EXIT_CODE"
has_line "$(out_of app)" "Graceful shutdown initiated: API server startup failed" || fail "no shutdown line"
