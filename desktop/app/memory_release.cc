/*
 * Chains two GLib timers on the main loop: a one-shot first release arms the repeating one.
 */
#include "desktop/app/memory_release.h"

#include <glib.h>

#include "zorvane/platform/resident_memory.h"

namespace zorvane::desktop::app {
namespace {

constexpr guint kFirstReleaseSeconds = 20;
constexpr guint kReleasePeriodSeconds = 60;

gboolean release_again(gpointer /*unused*/) {
  platform::release_unused_memory();
  return G_SOURCE_CONTINUE;
}

gboolean release_first(gpointer /*unused*/) {
  platform::release_unused_memory();
  g_timeout_add_seconds(kReleasePeriodSeconds, release_again, nullptr);
  // Ends the 20 s timer; kept alive, it would arm one more repeating timer at every firing.
  return G_SOURCE_REMOVE;
}

}  // namespace

void start_memory_release() { g_timeout_add_seconds(kFirstReleaseSeconds, release_first, nullptr); }

}  // namespace zorvane::desktop::app
