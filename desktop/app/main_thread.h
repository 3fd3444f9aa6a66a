// The GTK main loop's thread: GTK and WebKit objects are touched only there.
// Other threads (the runtime's, the blocking pool's) hand work to it.
#pragma once

#include <functional>

namespace zorvane::desktop::app {

// Records the calling thread as the main loop's; called once, before the
// main loop runs.
void mark_main_thread();
bool on_main_thread();

// Queues `work` to run on the main loop's thread (also when called from it:
// the work then runs after the current callback returns).
void post_to_main(std::function<void()> work);

}  // namespace zorvane::desktop::app
