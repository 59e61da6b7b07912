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

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// Errors carry a short cause, suitable for the messages that print %v.

// ---- light scan -------------------------------------------------------------------------

// A member of a scanned object: the decoded name and the exact bytes of its value.
struct MemberRef {
  std::string name;      // decoded (escapes resolved, invalid UTF-8 as U+FFFD)
  Kind kind;
  std::string_view raw;  // first to last byte of the value, inside the scanned input
};

struct Scanned {
  Kind kind = Kind::null;
  std::string_view raw;            // the top value without surrounding whitespace
  std::vector<MemberRef> members;  // top-level members in input order, duplicates kept
  std::size_t end = 0;             // offset just past the top value in the input
};

enum class Trailing : std::uint8_t {
  onlyWhitespace,  // anything but whitespace after the value is an error
  ignore,          // the first value decides; what follows is not examined
};

// Validates `input` (every nested value, to kMaxDepth) and reports its top value. On success
// the members of a top-level object are listed; nested objects are not split up: scan their
// raw text again when needed.
common::status scan(std::string_view input, Scanned& out,
                          Trailing trailing = Trailing::onlyWhitespace);

// The decoded text of a raw string value (as found in MemberRef::raw, quotes included).
// The raw text must come from a successful scan.
std::string decodeString(std::string_view raw);

// Member-name match for fixed records: simple Unicode case folding of `name` against a
// record's ASCII name (written in lower case): ASCII letters in either case, U+017F for 's',
// U+212A for 'k'.
bool foldEquals(std::string_view name, std::string_view recordName);

// A fixed record's string member: a string sets `out`, null leaves it as it is, any other
// type makes the document undecodable (false).
bool takeString(const MemberRef& member, std::string& out);

// The last member of a scanned object whose name folds to `recordName`, or nullptr.
const MemberRef* findFolded(const Scanned& object, std::string_view recordName);

// ---- generic documents ------------------------------------------------------------------

struct Value;
// Members by exact name in ascending byte order; a repeated member keeps its later value.
using Object = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;

struct Value {
  Kind kind = Kind::null;
  bool boolean = false;
  std::string text;  // string: decoded UTF-8; number: the exact number text
  Array array;
  Object object;

  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Takes nested containers apart without recursion: a document may be nested kMaxDepth deep.
  ~Value();

  bool isObject() const { return kind == Kind::object; }
  bool isString() const { return kind == Kind::string; }
  bool isArray() const { return kind == Kind::array; }
  bool isNull() const { return kind == Kind::null; }

  static Value makeString(std::string s);
  static Value makeArray(Array a);
  static Value makeObject(Object o);
};

// Parses exactly one value with whitespace around it into a tree.
common::status parse(std::string_view input, Value& out);

// ---- writing ----------------------------------------------------------------------------

// Appends `s` as a JSON string, quotes included, with the system's escapes: \" \\ \b \f \n
// \r \t, other bytes below 0x20 as \u00xx (lower-case hex), < > & as \u003c \u003e \u0026,
// U+2028 and U+2029 as \u2028 \u2029, each byte that is not valid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view s);

// Appends a generic value compactly, object members in ascending byte order at every depth,
// numbers with the text they were read with.
void appendValue(std::string& out, const Value& v);
std::string serialize(const Value& v);

// Re-emits one raw JSON value compactly: whitespace outside strings removed (also around
// the value); inside strings <, >, &, U+2028 and U+2029 escaped as above; every other byte,
// escape sequence and number digit unchanged. Anything that is not exactly one JSON value is
// an error.
common::status appendCompact(std::string& out, std::string_view raw);

}  // namespace common::json
