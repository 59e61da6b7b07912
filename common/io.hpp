// Whole writes on descriptors, resumed after interruptions and partial writes.
#pragma once
#include <string_view>

namespace common {

// Writes all of `data`, resuming after interrupted and partial writes. Returns 0, or the errno
// of the write that failed.
int writeAll(int fd, std::string_view data);

}  // namespace common
