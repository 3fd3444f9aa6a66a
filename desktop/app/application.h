// The desktop application: one window over the web interface, the tray, the
// shell's core (desktop/core/shell.h) on the runtime, the embedded
// orchestrator or the installed agent.
//
// Start-up, in order: one instance per user (a later launch shows the
// running window and exits 0); the open-file limit raised (a line says how
// many services it allows); the display (none: exit 101); the runtime,
// the shell and its collaborators; the window, the tray and the bridge; the
// shell's set-up (its failure: "Failed to setup app: {}" and exit 101); the
// main loop. The process then ends through the shell (graceful shutdown,
// exit 0), the tray's quit item (exit 0, no shutdown) or a restart.
#pragma once

namespace zorvane::desktop::app {

inline constexpr const char* kAppVersion = "1.0.1";
inline constexpr int kExitFailure = 101;

// The process's exit code (when it ends by returning at all).
int run(int argc, char** argv);

}  // namespace zorvane::desktop::app
