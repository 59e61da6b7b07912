// Quoting for log lines: whatever an identity holds, the quoted form is one printable line.
#include <algorithm>
#include <iterator>

#include "common/log_quote.hpp"

#include "common/json_internal.hpp"

namespace common {
namespace {

struct byteRange {
  char32_t lo, hi;
};

constexpr byteRange kPrintable[] = {
#include "common/json_printable.inc"
};

bool isPrintable(char32_t cp) {
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                                    [](char32_t c, const byteRange& r) { return c < r.lo; });
  return it != std::begin(kPrintable) && cp <= std::prev(it)->hi;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, const char* prefix, std::uint32_t v, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(v >> shift) & 15];
}

}  // namespace

std::string logQuote(std::string_view s) {
  namespace detail = json::detail;
  using detail::byte;
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  const byte* p = detail::bytes(s);
  const byte* const end = p + s.size();
  while (p != end) {
    const byte c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendHex(out, "\\x", c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++p;
      continue;
    }
    const std::size_t n = detail::utf8Length(p, end);
    if (n == 0) {
      appendHex(out, "\\x", c, 2);
      ++p;
      continue;
    }
    const char32_t cp = detail::utf8Decode(p, n);
    if (isPrintable(cp)) {
      out.append(reinterpret_cast<const char*>(p), n);
    } else if (cp < 0x10000) {
      appendHex(out, "\\u", cp, 4);
    } else {
      appendHex(out, "\\U", cp, 8);
    }
    p += n;
  }
  out += '"';
  return out;
}

}  // namespace common
