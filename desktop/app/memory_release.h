// The main process gives back, now and then, the resident memory that
// bursts of work left behind (platform::release_unused_memory: free heap to
// the kernel, and the resident pages of the loaded objects' code and
// constants unmapped from this process).
//
// Why: at start-up GTK, WebKit and the GL stack the display needs (the
// software rasteriser's compiler alone is about 40 MiB of code) run most of
// their code once, and the orchestrator downloads, unpacks and starts; a
// visit to another page, an apply or a reset do the same on a smaller
// scale. All of it stays counted in the process's resident set until the
// kernel runs short of memory, so an idle window held about 170 MiB, of
// which it used a small part. Released, the pages the idle window touches
// again come back on their next touch (from the page cache, as after a
// reclaim), and the resident set is what the window really uses.
//
// When: 20 s after the main loop starts (the start-up's burst), then once a
// minute, on a GLib timer of whole seconds that the main loop wakes for
// together with its other timers. A release costs a few milliseconds of the
// main thread.
#pragma once

namespace zorvane::desktop::app {

// Starts the releases on the GLib main loop; called once, on the main thread.
void start_memory_release();

}  // namespace zorvane::desktop::app
