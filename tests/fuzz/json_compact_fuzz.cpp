// The re-emitter on arbitrary bytes: it accepts exactly what the reader accepts, its output
// is compact, carries no characters that need escaping, is a fixed point, and reads as the
// same value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "tests/fuzz/json_fuzz_support.hpp"

namespace json = common::json;

namespace {

void checkCompactText(std::string_view c) {
  bool inString = false;
  for (std::size_t i = 0; i < c.size(); ++i) {
    const char ch = c[i];
    fuzz::check(ch != '<' && ch != '>' && ch != '&', "unescaped < > &");
    fuzz::check(c.substr(i, 3) != "\xE2\x80\xA8" && c.substr(i, 3) != "\xE2\x80\xA9",
                "unescaped line separator");
    if (inString) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        inString = false;
      }
    } else {
      fuzz::check(ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n', "whitespace outside strings");
      inString = ch == '"';
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string once;
  const auto error = json::appendCompact(once, input);
  json::scanned original;
  const auto scanError = json::scan(input, original);
  fuzz::check(error.failed() == scanError.failed(), "compact and scan disagree");
  if (error.failed()) {
    fuzz::check(once.empty(), "output written for a refused value");
    return 0;
  }

  checkCompactText(once);
  std::string twice;
  fuzz::check(json::appendCompact(twice, once).ok(), "compact output refused");
  fuzz::check(twice == once, "compact is not idempotent");

  json::scanned compacted;
  fuzz::check(json::scan(once, compacted).ok(), "compact output does not scan");
  fuzz::check(compacted.kind == original.kind, "kind changed");
  fuzz::check(compacted.members.size() == original.members.size(), "members changed");
  for (std::size_t i = 0; i < original.members.size(); ++i) {
    const auto& a = original.members[i];
    const auto& b = compacted.members[i];
    fuzz::check(a.name == b.name && a.kind == b.kind, "member name or kind changed");
    std::string memberCompact;
    fuzz::check(json::appendCompact(memberCompact, a.raw).ok(), "member refused");
    fuzz::check(memberCompact == b.raw, "member text differs");
    if (a.kind == json::valueKind::string) {
      fuzz::check(json::decodeString(a.raw) == json::decodeString(b.raw), "string value changed");
    }
  }

  json::value before, after;
  fuzz::check(json::parse(input, before).ok() && json::parse(once, after).ok(), "parse refused");
  fuzz::check(fuzz::sameDocument(before, after), "compact changes the value");
  return 0;
}
