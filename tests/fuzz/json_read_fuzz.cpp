// The reader on arbitrary bytes: scan and parse must agree, spans must be exact, and a
// written document must read back as the same document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "tests/fuzz/json_fuzz_support.hpp"

namespace json = common::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  json::scanned scanned;
  const auto scanError = json::scan(input, scanned);
  json::value doc;
  const auto parseError = json::parse(input, doc);
  fuzz::check(scanError.failed() == parseError.failed(), "scan and parse disagree");
  if (scanError.failed()) {
    fuzz::check(scanError.error() == parseError.error(), "scan and parse give different causes");
    fuzz::check(!scanError.error().empty(), "empty cause");
    std::string compacted;
    fuzz::check(json::appendCompact(compacted, input).failed(), "compact accepts what scan refuses");
    json::scanned first;
    if (json::scan(input, first, json::trailingRule::ignore).ok()) {
      // Then only what follows the first value can be at fault.
      fuzz::check(!fuzz::trimSpace(input.substr(first.end)).empty(), "ignore hides no trailing bytes");
      json::scanned head;
      fuzz::check(json::scan(input.substr(0, first.end), head).ok() && head.raw == first.raw,
                  "first value does not stand alone");
    }
    return 0;
  }

  fuzz::check(scanned.raw == fuzz::trimSpace(input), "top span is not the trimmed input");
  fuzz::check(scanned.raw.data() + scanned.raw.size() == input.data() + scanned.end, "end offset");
  json::scanned lenient;
  fuzz::check(json::scan(input, lenient, json::trailingRule::ignore).ok(), "ignore refuses a valid input");
  fuzz::check(lenient.raw == scanned.raw, "ignore changes the top span");
  fuzz::check(scanned.kind == doc.kind, "scan and parse disagree on the kind");

  if (scanned.kind == json::valueKind::object) {
    for (const auto& m : scanned.members) {
      json::scanned inner;
      fuzz::check(json::scan(m.raw, inner).ok(), "member span is not one value");
      fuzz::check(inner.raw == m.raw && inner.kind == m.kind, "member span or kind");
      fuzz::check(doc.object.count(m.name) == 1, "member missing from the document");
    }
    if (!scanned.members.empty()) {
      const auto& last = scanned.members.back();
      fuzz::check(doc.object.at(last.name).kind == last.kind, "later member does not win");
    }
  } else if (scanned.kind == json::valueKind::string) {
    fuzz::check(json::decodeString(scanned.raw) == doc.text, "decodeString and parse disagree");
  }

  const std::string written = json::serialize(doc);
  json::value again;
  fuzz::check(json::parse(written, again).ok(), "written document does not read back");
  fuzz::check(fuzz::sameDocument(doc, again), "written document reads back differently");
  fuzz::check(json::serialize(again) == written, "writing is not stable");
  return 0;
}
