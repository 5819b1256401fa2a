// Giving memory back after a burst. The server runs on jemalloc (but in the sanitizer
// builds, which keep their own allocator), set up in memory_trim.cpp so that a background
// thread returns freed pages to the system about a second after they were freed.
// glibc's allocator kept a flood's free heap resident for good (hundreds of MB that an
// RSS alarm sees as the high-water mark), and malloc_trim, which gives it back, holds
// the arena's lock, and so stalls that arena's I/O thread, while it walks every free
// chunk: 30 to 90 ms after the floods measured, about a second for 1.8 GB of small free
// chunks (docs/PERFORMANCE.md).
#pragma once

namespace quelvant {

// Makes sure jemalloc's background purging runs (it is switched on at jemalloc's start
// by the settings in memory_trim.cpp; this turns it on should they not have been read).
// Does nothing under another allocator. Call once, early in main.
void startMemoryTrim();

}  // namespace quelvant
