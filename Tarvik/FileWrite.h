// Writing files so that a failure never leaves part of one: a whole block to a descriptor, and a
// file replaced by a new one that is renamed onto its name only once it is complete on disk.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// 0 when every byte was written, otherwise the errno of the write that failed. A regular file
// may take a write in part (a signal, a quota reached on the way), and the rest must follow,
// not be dropped.
int WriteWhole(int fd, const void* data, size_t count);

// The folder part of path, with its slash ("" for none), and the name after it ("" when path
// ends in a slash).
void SplitPath(const std::string& path, std::string* folder, std::string* base);

// Where a write to path lands when it goes through symbolic links as cp does: path itself when
// it is no link (or does not exist), else the last name of its chain of links, each relative
// one taken from the folder of the link that holds it. A dangling link gives the name it points
// to. 0, or ELOOP for a chain that does not end, or the errno of a link that cannot be read.
int FollowLinks(const std::string& path, std::string* target);

// Opens a new file beside path for writing (a random name in path's folder, made with O_EXCL,
// retried on a clash), with `mode` less the umask. Unlike mkstemp it does not need the umask
// read, which would mean setting it while other threads may create files. -1 with errno set on
// failure; otherwise the descriptor, with *temp naming the file.
int CreateTemporaryBeside(const std::string& path, mode_t mode, std::string* temp);

// Replaces path with the `count` bytes at data: they go to a temporary file beside it, which is
// synced and renamed onto path, so that path holds either its old content or the whole new
// one. path itself is replaced (a link at path becomes a file; see FollowLinks). 0, or the
// errno of the step that failed, when the temporary file is gone again.
int ReplaceFile(const std::string& path, const void* data, size_t count, mode_t mode);
