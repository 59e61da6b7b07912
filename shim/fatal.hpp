// The one way a shim run fails: the message on standard error and in runc's runtime log, then
// exit status 1.
#pragma once
#include <ctime>
#include <string>
#include <string_view>

#include "shim/args.hpp"

namespace shim {

// Writes `message` to standard error and to the runtime log named by --log, then ends the
// process with exit status 1. A line runc refuses before it opens its log gets no record.
[[noreturn]] void fatal(const argList& args, std::string_view message);

// UTC, RFC 3339, fraction of up to nine digits without trailing zeros (no point when zero).
std::string formatLogTime(const std::timespec& t);

// The runtime log's JSON error record, without the newline.
std::string logRecord(std::string_view message, const std::timespec& t);

}  // namespace shim
