#pragma once
// The process's open-file limit, and the share of it that connections may take.

// Raises this process's soft limit of open files to its hard limit, so a busy
// relay (two descriptors per connection) is not the first to run out.
void RaiseOpenFileLimit();

// Descriptors kept for the program's own needs (lookups, files, the display,
// a thread's wake-up pipe): a connection never takes one of the last this many
// below the soft limit. Out of descriptors, a new thread's event loop cannot be
// made and the process is aborted, so this is what keeps the program alive
// when clients come faster than descriptors free up.
inline constexpr int kDescriptorReserve = 48;

// True when fd, just opened for a connection, is one of the reserved ones:
// the system hands out the lowest free number, so every descriptor below it
// is taken. The limit is read each time, as it may be changed from outside.
bool InDescriptorReserve(int fd);

// The errors that mean the process or the system has no descriptor or buffer to give.
bool OutOfDescriptors(int error);
