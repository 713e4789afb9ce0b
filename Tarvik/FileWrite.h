// Writing a whole block to a file descriptor: a regular file may take a write in part (a signal,
// a quota reached on the way), and the rest must follow, not be dropped.
#pragma once

#include <cstddef>

// 0 when every byte was written, otherwise the errno of the write that failed.
int WriteWhole(int fd, const void* data, size_t count);
