// The writer. Output must be byte-exact, so every escape is decided here and nowhere else.
#include <array>
#include <cstring>
#include <vector>

#include "common/json.hpp"
#include "common/json_internal.hpp"

namespace common::json {
namespace {

using detail::byte;

constexpr char kHexDigits[] = "0123456789abcdef";

// For appendString: 0 copies as is, 1 needs an escape, 2 starts a multi-byte sequence.
constexpr std::array<std::uint8_t, 256> makeStringClass() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
  for (const char c : {'"', '\\', '<', '>', '&'}) t[static_cast<std::size_t>(c)] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 2;
  return t;
}
constexpr std::array<std::uint8_t, 256> kStringClass = makeStringClass();

void appendUnicodeEscape(std::string& out, unsigned cp) {
  const char b[6] = {'\\', 'u', kHexDigits[(cp >> 12) & 15], kHexDigits[(cp >> 8) & 15],
                     kHexDigits[(cp >> 4) & 15], kHexDigits[cp & 15]};
  out.append(b, 6);
}

void appendEscaped(std::string& out, byte c) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    default: appendUnicodeEscape(out, c); return;
  }
}

inline bool isLineSeparator(const byte* p, const byte* end) {
  return end - p >= 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

inline const byte* plainStringRun(const byte* p, const byte* end) {
  return detail::runEnd<true, true, '"', '\\', '<', '>', '&'>(p, end,
                                                     [](byte c) { return kStringClass[c] != 0; });
}

void appendStringBody(std::string& out, const byte* p, const byte* end) {
  while (p != end) {
    const byte* run = p;
    p = plainStringRun(p, end);
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    if (kStringClass[*p] == 1) {
      appendEscaped(out, *p++);
      continue;
    }
    const std::size_t n = detail::utf8Length(p, end);
    if (n == 0) {
      out.append("\\ufffd", 6);
      ++p;
    } else if (n == 3 && isLineSeparator(p, end)) {
      appendUnicodeEscape(out, p[2] == 0xA8 ? 0x2028 : 0x2029);
      p += 3;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
}

// For the re-emitter inside strings: bytes that end a run copied unchanged.
constexpr std::array<bool, 256> makeCompactStringStops() {
  std::array<bool, 256> t{};
  for (const int c : {int{'"'}, int{'\\'}, int{'<'}, int{'>'}, int{'&'}, 0xE2}) t[static_cast<std::size_t>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kCompactStringStop = makeCompactStringStops();

inline const byte* compactStringRun(const byte* p, const byte* end) {
  return detail::runEnd<false, false, '"', '\\', '<', '>', '&', static_cast<char>(0xE2)>(
      p, end, [](byte c) { return kCompactStringStop[c]; });
}

// Outside strings only whitespace is dropped and a quote switches to the string state.
inline const byte* compactTokenRun(const byte* p, const byte* end) {
  while (p != end && *p != '"' && !detail::isSpace(*p)) ++p;
  return p;
}

// `p` .. `end` is known to be one valid value.
void emitCompact(std::string& out, const byte* p, const byte* end) {
  for (;;) {
    const byte* run = p;
    p = compactTokenRun(p, end);
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) return;
    if (*p != '"') {
      ++p;
      continue;
    }
    out.push_back('"');
    ++p;
    for (;;) {
      run = p;
      p = compactStringRun(p, end);
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      const byte c = *p;
      if (c == '"') {
        out.push_back('"');
        ++p;
        break;
      }
      if (c == '\\') {
        out.append(reinterpret_cast<const char*>(p), 2);
        p += 2;
      } else if (c == 0xE2) {
        if (isLineSeparator(p, end)) {
          appendUnicodeEscape(out, p[2] == 0xA8 ? 0x2028 : 0x2029);
          p += 3;
        } else {
          out.push_back(static_cast<char>(c));
          ++p;
        }
      } else {
        appendUnicodeEscape(out, c);
        ++p;
      }
    }
  }
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  appendStringBody(out, detail::bytes(s), detail::bytes(s) + s.size());
  out.push_back('"');
}

void appendValue(std::string& out, const value& root) {
  // Iterative, so that a document nested to the reader's limit cannot exhaust the stack.
  struct openFrame {
    const value* v;
    objectMap::const_iterator member;
    std::size_t element;
  };
  std::vector<openFrame> open;
  const value* v = &root;
  for (;;) {
    switch (v->kind) {
      case valueKind::null: out.append("null", 4); break;
      case valueKind::boolean: v->boolean ? out.append("true", 4) : out.append("false", 5); break;
      case valueKind::number: out.append(v->text); break;
      case valueKind::string: appendString(out, v->text); break;
      case valueKind::array: out.push_back('['); open.push_back({v, {}, 0}); break;
      case valueKind::object: out.push_back('{'); open.push_back({v, v->object.begin(), 0}); break;
    }
    v = nullptr;
    while (v == nullptr && !open.empty()) {
      openFrame& f = open.back();
      if (f.v->kind == valueKind::array) {
        if (f.element == f.v->array.size()) {
          out.push_back(']');
          open.pop_back();
          continue;
        }
        if (f.element != 0) out.push_back(',');
        v = &f.v->array[f.element++];
      } else {
        if (f.member == f.v->object.end()) {
          out.push_back('}');
          open.pop_back();
          continue;
        }
        if (f.member != f.v->object.begin()) out.push_back(',');
        appendString(out, f.member->first);
        out.push_back(':');
        v = &f.member->second;
        ++f.member;
      }
    }
    if (v == nullptr) return;
  }
}

std::string serialize(const value& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

common::status appendCompact(std::string& out, std::string_view raw) {
  const byte* const begin = detail::bytes(raw);
  const byte* const end = begin + raw.size();
  const byte* const start = detail::skipSpace(begin, end);
  const detail::scanStop s = detail::skipValue(start, end, 0);
  if (s.fault != detail::scanFault::none) return detail::describe(s, end);
  const byte* const rest = detail::skipSpace(s.at, end);
  if (rest != end) return detail::describe({rest, detail::scanFault::afterTop}, end);
  out.reserve(out.size() + static_cast<std::size_t>(s.at - start));
  emitCompact(out, start, s.at);
  return {};
}

}  // namespace common::json
