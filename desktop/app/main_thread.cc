/*
 * Hands closures from other threads to the GLib main loop as one-shot sources, and recognises the
 * loop's thread by an id stored at start-up.
 */
#include "desktop/app/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace zorvane::desktop::app {
namespace {

// Until mark_main_thread runs this holds the default id, which matches no running thread, so
// on_main_thread answers false.
std::atomic<std::thread::id> main_thread_id;

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Removes the source after one run; returning TRUE would repeat the work on each turn of the
  // loop.
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> work) {
  // Default priority puts the work ahead of GTK's redraws, which run at a lower one. GLib calls
  // destroy once the source is removed, which frees the heap copy.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)), destroy);
}

}  // namespace zorvane::desktop::app
