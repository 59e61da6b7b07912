// runc's command line as the shim sees it, and the one way a shim run fails.
#pragma once
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace shim {

// The arguments after the program name, in their given order.
using argList = std::vector<std::string>;

// The value of an option as runc itself would take it, empty when runc would take none: a
// global option among the options before the command, a create or exec option among that
// command's own (create's may follow its operand, as runc lets them); the last occurrence
// wins, in any spelling runc accepts (one dash or two, short or long name, "=" or next
// element). A line runc would refuse yields no command option. The names are runc's, so the
// short name is implied by the long one.
std::string argValue(const argList& args, std::string_view longName, std::string_view shortName);

// Puts `value` where argValue found the option's value; changes at most one element.
// Returns whether an element was changed.
bool replaceArgValue(argList& args, std::string_view longName, std::string_view shortName,
                     std::string_view value);

// Writes `message` to standard error and to the runtime log named by --log, then ends the
// process with exit status 1.
[[noreturn]] void fatal(const argList& args, std::string_view message);

// UTC, RFC 3339, fraction of up to nine digits without trailing zeros (no point when zero).
std::string formatLogTime(const std::timespec& t);

// The runtime log's JSON error record, without the newline.
std::string logRecord(std::string_view message, const std::timespec& t);

}  // namespace shim
