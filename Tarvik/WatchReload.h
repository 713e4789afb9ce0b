// --watch: a new version of the program file replaces the image between downloads, so that the
// reader loop can begin the next download.
#pragma once

#include <cstdint>

// Starts watching the program file; false (with its message) when it cannot be watched.
bool WatchStart();
// A descriptor that becomes readable when the file's folder changes; -1 when there is none.
int WatchFd();
// Takes the folder's events from WatchFd().
void WatchHandleEvents();
// Milliseconds until the watch wants to look at the file again; -1 when it only awaits events.
int64_t WatchNextLookMs();
// True when a new version of the file has settled and loaded: the image is replaced, and the
// caller announces the change as it begins the download. A version that does not load is
// reported and skipped until its next change.
bool WatchTakeNewImage();
