// Whole reads and writes: a file read to its end, and writes on descriptors resumed after
// interruptions and partial writes.
#pragma once
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace common {

// Writes all of `data`, resuming after interrupted and partial writes. Returns 0, or the errno
// of the write that failed.
int writeAll(int fd, std::string_view data);

// The whole of the file at `path`, read to its end; a failure names the step that failed:
// "open PATH: reason", "read PATH: reason".
result<std::string> readAll(const std::string& path);

}  // namespace common
