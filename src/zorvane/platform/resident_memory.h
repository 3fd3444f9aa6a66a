// Letting go of the resident memory a burst of work left behind.
//
// A start-up (downloads, extraction, the first starts and checks) touches
// code and read-only data of the executable and its libraries once, and
// frees heap blocks it will not need again; both stay counted in the
// process's resident set until the kernel is short of memory.
// release_unused_memory() gives them back at once:
//   - free heap memory goes back to the kernel (glibc's malloc_trim);
//   - the resident pages of the loaded objects' read-only segments (code and
//     constants exactly as in their files: writable segments, which hold the
//     relocated read-only data too, are left alone, and so are objects with
//     text relocations) are unmapped from this process (madvise
//     MADV_DONTNEED). They stay in the page cache: what runs again is mapped
//     back on its next touch, as after a reclaim, and nothing else changes.
// Callable from any thread at any time; the loader's lock is held while the
// objects are walked, so none is unloaded meanwhile. It fails silently: a
// range it cannot release is kept.
#pragma once

namespace zorvane::platform {

void release_unused_memory();

}  // namespace zorvane::platform
