// The JSON codec both programs share.
//
// Reading is strict RFC 8259: exactly one value, JSON whitespace (space, tab, CR, LF) around
// it, nesting at most kMaxDepth levels of arrays and objects. Number text is kept exactly.
// String escapes are decoded; invalid UTF-8 bytes and unpaired surrogate escapes decode to
// U+FFFD. Every malformed input gives an error value; nothing throws and nothing recurses on
// the machine stack per nesting level.
//
// Three ways in:
//  - scan(): a light pass that validates the input and reports the top-level value and, for
//    an object, its members with their decoded names and exact raw byte spans. The fixed-record
//    readers (gate requests, internal messages, engine replies, runtime state) are built on it.
//  - parse(): a generic document tree (the shim's bundle config.json and exec process documents).
//  - appendCompact(): re-emission of a raw value as compact text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace common::json {

inline constexpr std::size_t kMaxDepth = 10000;

enum class valueKind : std::uint8_t { null, boolean, number, string, array, object };

// Errors carry a short cause, suitable for the messages that print %v.

// ---- light scan -------------------------------------------------------------------------

// A member of a scanned object: the decoded name and the exact bytes of its value.
struct memberRef {
  std::string name;      // decoded (escapes resolved, invalid UTF-8 as U+FFFD)
  valueKind kind;
  std::string_view raw;  // first to last byte of the value, inside the scanned input
};

struct scanned {
  valueKind kind = valueKind::null;
  std::string_view raw;            // the top value without surrounding whitespace
  std::vector<memberRef> members;  // top-level members in input order, duplicates kept
  std::size_t end = 0;             // offset just past the top value in the input
};

enum class trailingRule : std::uint8_t {
  onlyWhitespace,  // anything but whitespace after the value is an error
  ignore,          // the first value decides; what follows is not examined
};

// Validates `input` (every nested value, to kMaxDepth) and reports its top value. On success
// the members of a top-level object are listed; nested objects are not split up: scan their
// raw text again when needed.
common::status scan(std::string_view input, scanned& out,
                          trailingRule trailing = trailingRule::onlyWhitespace);

// The decoded text of a raw string value (as found in memberRef::raw, quotes included).
// The raw text must come from a successful scan.
std::string decodeString(std::string_view raw);

// Member-name match for fixed records: simple Unicode case folding of `name` against a
// record's ASCII name (written in lower case): ASCII letters in either case, U+017F for 's',
// U+212A for 'k'.
bool foldEquals(std::string_view name, std::string_view recordName);

// A fixed record's string member: a string sets `out`, null leaves it as it is, any other
// type makes the document undecodable (false).
bool takeString(const memberRef& member, std::string& out);

// The last member of a scanned object whose name folds to `recordName`, or nullptr.
const memberRef* findFolded(const scanned& object, std::string_view recordName);

// ---- generic documents ------------------------------------------------------------------

struct value;
// Members by exact name in ascending byte order; a repeated member keeps its later value.
using objectMap = std::map<std::string, value, std::less<>>;
using valueList = std::vector<value>;

struct value {
  valueKind kind = valueKind::null;
  bool boolean = false;
  std::string text;  // string: decoded UTF-8; number: the exact number text
  valueList array;
  objectMap object;

  value() = default;
  value(const value&) = default;
  value(value&&) noexcept = default;
  value& operator=(const value&) = default;
  value& operator=(value&&) noexcept = default;
  // Takes nested containers apart without recursion: a document may be nested kMaxDepth deep.
  ~value();

  bool isObject() const { return kind == valueKind::object; }
  bool isString() const { return kind == valueKind::string; }
  bool isArray() const { return kind == valueKind::array; }
  bool isNull() const { return kind == valueKind::null; }

  static value makeString(std::string s);
  static value makeArray(valueList a);
  static value makeObject(objectMap o);
};

// Parses exactly one value with whitespace around it into a tree.
common::status parse(std::string_view input, value& out);

// ---- writing ----------------------------------------------------------------------------

// Appends `s` as a JSON string, quotes included, with the system's escapes: \" \\ \b \f \n
// \r \t, other bytes below 0x20 as \u00xx (lower-case hex), < > & as \u003c \u003e \u0026,
// U+2028 and U+2029 as \u2028 \u2029, each byte that is not valid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view s);

// Appends a generic value compactly, object members in ascending byte order at every depth,
// numbers with the text they were read with.
void appendValue(std::string& out, const value& v);
std::string serialize(const value& v);

// Re-emits one raw JSON value compactly: whitespace outside strings removed (also around
// the value); inside strings <, >, &, U+2028 and U+2029 escaped as above; every other byte,
// escape sequence and number digit unchanged. Anything that is not exactly one JSON value is
// an error.
common::status appendCompact(std::string& out, std::string_view raw);

}  // namespace common::json
