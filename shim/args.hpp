#pragma once
// runc's command line as the shim sees it, and the one way a shim run fails.
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace shim {

// The arguments after the program name, in their given order.
using Args = std::vector<std::string>;

// The value of an option, empty when it is not given. An empty short name means there is no
// short form; only the long form has a joined "=" spelling.
std::string argValue(const Args& args, std::string_view longName, std::string_view shortName);

// Puts `value` where argValue found the option's value; changes at most one element.
// Returns whether an element was changed.
bool replaceArgValue(Args& args, std::string_view longName, std::string_view shortName,
                     std::string_view value);

// Writes `message` to standard error and to the runtime log named by --log, then ends the
// process with exit status 1.
[[noreturn]] void fatal(const Args& args, std::string_view message);

// UTC, RFC 3339, fraction of up to nine digits without trailing zeros (no point when zero).
std::string formatLogTime(const std::timespec& t);

// The runtime log's JSON error record, without the newline.
std::string logRecord(std::string_view message, const std::timespec& t);

}  // namespace shim
