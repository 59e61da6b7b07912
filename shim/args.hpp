// runc's command line as the shim sees it.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shim {

// The arguments after the program name, in their given order.
using argList = std::vector<std::string>;

// The command runc carries out for this line, read as runc reads it: the first operand after
// the global options and their values, when it is one of runc's command names. Empty when runc
// carries out none: no command, help or version asked for, or a line runc refuses (it then
// prints its own refusal). create, exec and run count only when runc also accepts their own
// options and operands, since the shim acts on those.
std::string_view findSubcommand(const argList& args);

// The value of an option as runc itself would take it, empty when runc would take none: a
// global option among the options before the command, a create, exec or run option among that
// command's own (create's and run's may follow the operand, as runc lets them); the last
// occurrence wins, in any spelling runc accepts (one dash or two, short or long name, "=" or
// next element). A line runc refuses yields no value: a global option counts only where runc
// gets as far as opening its log, a command's option only where runc carries out the command.
// The names are runc's: the long name is given, and the short one runc knows for it counts too.
std::string argValue(const argList& args, std::string_view longName);

// As argValue, telling an option given with an empty value from one not given at all.
std::optional<std::string> givenValue(const argList& args, std::string_view longName);

// The container id runc takes: the first operand of the create, exec or run it carries out
// (never empty); empty when it carries out none of them.
std::string containerId(const argList& args);

// Puts `value` where argValue found the option's value; changes at most one element.
// Returns whether an element was changed.
bool replaceArgValue(argList& args, std::string_view longName, std::string_view value);

}  // namespace shim
