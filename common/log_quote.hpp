// Quoting a value for a log line (the %q of the messages), whatever bytes it holds.
#pragma once
#include <string>
#include <string_view>

namespace common {

// A string in double quotes with backslash escapes for quotation marks, backslashes and
// non-printable characters (\a \b \f \n \r \t \v, other control bytes and invalid UTF-8 bytes
// as \xNN, non-printable code points as \uNNNN): a quoted value never breaks a log line.
std::string logQuote(std::string_view s);

}  // namespace common
