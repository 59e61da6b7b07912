// The reader: one validating pass per value, iterative with an explicit stack, so that the
// nesting depth of hostile input costs a bit per level and never machine stack.
#include "common/json.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "common/json_internal.hpp"

namespace common::json {
namespace detail {
namespace {

constexpr std::array<bool, 256> makeStringStops() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> kStringStop = makeStringStops();

constexpr std::array<signed char, 256> makeHex() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = 0; c < 10; ++c) t[static_cast<std::size_t>('0' + c)] = static_cast<signed char>(c);
  for (int c = 0; c < 6; ++c) {
    t[static_cast<std::size_t>('a' + c)] = static_cast<signed char>(10 + c);
    t[static_cast<std::size_t>('A' + c)] = static_cast<signed char>(10 + c);
  }
  return t;
}
constexpr std::array<signed char, 256> kHex = makeHex();

inline bool isDigit(byte c) { return c >= '0' && c <= '9'; }

// Advances to the first byte that ends a plain run inside a string.
inline const byte* plainRun(const byte* p, const byte* end) {
  return runEnd<true, false, '"', '\\'>(p, end, [](byte c) { return kStringStop[c]; });
}

// Like plainRun, but also stops at non-ASCII bytes, which decoding must check.
inline const byte* decodeRun(const byte* p, const byte* end) {
  return runEnd<true, true, '"', '\\'>(p, end,
                                      [](byte c) { return kStringStop[c] || c >= 0x80; });
}

scanStop skipNumber(const byte* p, const byte* end) {
  if (*p == '-') {
    if (++p == end) return {p, scanFault::endOfInput};
  }
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (++p != end && isDigit(*p)) {
    }
  } else {
    return {p, scanFault::inNumber};
  }
  if (p != end && *p == '.') {
    if (++p == end) return {p, scanFault::endOfInput};
    if (!isDigit(*p)) return {p, scanFault::inNumber};
    while (++p != end && isDigit(*p)) {
    }
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    if (++p == end) return {p, scanFault::endOfInput};
    if (*p == '+' || *p == '-') {
      if (++p == end) return {p, scanFault::endOfInput};
    }
    if (!isDigit(*p)) return {p, scanFault::inNumber};
    while (++p != end && isDigit(*p)) {
    }
  }
  return {p, scanFault::none};
}

scanStop skipLiteral(const byte* p, const byte* end, std::string_view word) {
  for (const char w : word) {
    if (p == end) return {p, scanFault::endOfInput};
    if (*p != static_cast<byte>(w)) return {p, scanFault::inLiteral};
    ++p;
  }
  return {p, scanFault::none};
}

// Scalars need no stack; containers go through skipValue.
inline scanStop skipScalar(const byte* p, const byte* end) {
  switch (*p) {
    case '"': return skipString(p + 1, end);
    case 't': return skipLiteral(p, end, "true");
    case 'f': return skipLiteral(p, end, "false");
    case 'n': return skipLiteral(p, end, "null");
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return skipNumber(p, end);
    default: return {p, scanFault::valueStart};
  }
}

valueKind kindOf(byte c) {
  switch (c) {
    case '{': return valueKind::object;
    case '[': return valueKind::array;
    case '"': return valueKind::string;
    case 't':
    case 'f': return valueKind::boolean;
    case 'n': return valueKind::null;
    default: return valueKind::number;
  }
}

std::string describeByte(byte c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s = "'";
  switch (c) {
    case '\'': s += "\\'"; break;
    case '\\': s += "\\\\"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    default:
      if (c >= 0x20 && c < 0x7F) {
        s += static_cast<char>(c);
      } else {
        s += "\\x";
        s += kDigits[c >> 4];
        s += kDigits[c & 15];
      }
  }
  s += '\'';
  return s;
}

}  // namespace

scanStop skipString(const byte* p, const byte* end) {
  for (;;) {
    p = plainRun(p, end);
    if (p == end) return {p, scanFault::endOfInput};
    const byte c = *p;
    if (c == '"') return {p + 1, scanFault::none};
    if (c != '\\') return {p, scanFault::inString};
    if (++p == end) return {p, scanFault::endOfInput};
    switch (*p) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++p;
        break;
      case 'u':
        ++p;
        for (int i = 0; i < 4; ++i, ++p) {
          if (p == end) return {p, scanFault::endOfInput};
          if (kHex[*p] < 0) return {p, scanFault::inEscape};
        }
        break;
      default: return {p, scanFault::inEscape};
    }
  }
}

scanStop skipValue(const byte* p, const byte* end, std::size_t openDepth) {
  if (p == end) return {p, scanFault::endOfInput};
  if (*p != '{' && *p != '[') return skipScalar(p, end);

  // One bit per open container: set for an object.
  std::array<std::uint64_t, kMaxDepth / 64 + 1> objects{};
  std::size_t depth = 0;
  const std::size_t room = openDepth < kMaxDepth ? kMaxDepth - openDepth : 0;
  auto push = [&](bool object) {
    const std::uint64_t bit = std::uint64_t{1} << (depth & 63);
    if (object) {
      objects[depth >> 6] |= bit;
    } else {
      objects[depth >> 6] &= ~bit;
    }
    ++depth;
  };
  auto topIsObject = [&] { return (objects[(depth - 1) >> 6] >> ((depth - 1) & 63) & 1) != 0; };

value:
  if (p == end) return {p, scanFault::endOfInput};
  if (*p == '{') {
    if (depth == room) return {p, scanFault::tooDeep};
    push(true);
    p = skipSpace(p + 1, end);
    if (p == end) return {p, scanFault::endOfInput};
    if (*p == '}') {
      ++p;
      --depth;
      goto after;
    }
    if (*p != '"') return {p, scanFault::keyStart};
    goto key;
  }
  if (*p == '[') {
    if (depth == room) return {p, scanFault::tooDeep};
    push(false);
    p = skipSpace(p + 1, end);
    if (p == end) return {p, scanFault::endOfInput};
    if (*p == ']') {
      ++p;
      --depth;
      goto after;
    }
    goto value;
  }
  {
    const scanStop s = skipScalar(p, end);
    if (s.fault != scanFault::none) return s;
    p = s.at;
  }

after:
  if (depth == 0) return {p, scanFault::none};
  p = skipSpace(p, end);
  if (p == end) return {p, scanFault::endOfInput};
  if (topIsObject()) {
    if (*p == ',') {
      p = skipSpace(p + 1, end);
      if (p == end) return {p, scanFault::endOfInput};
      if (*p != '"') return {p, scanFault::keyStart};
      goto key;
    }
    if (*p == '}') {
      ++p;
      --depth;
      goto after;
    }
    return {p, scanFault::afterMember};
  }
  if (*p == ',') {
    p = skipSpace(p + 1, end);
    goto value;
  }
  if (*p == ']') {
    ++p;
    --depth;
    goto after;
  }
  return {p, scanFault::afterElement};

key : {
  const scanStop s = skipString(p + 1, end);
  if (s.fault != scanFault::none) return s;
  p = skipSpace(s.at, end);
  if (p == end) return {p, scanFault::endOfInput};
  if (*p != ':') return {p, scanFault::afterKey};
  p = skipSpace(p + 1, end);
  goto value;
}
}

common::failure describe(scanStop stop, const byte* end) {
  if (stop.fault == scanFault::endOfInput || stop.at == end) return {"unexpected end of JSON input"};
  if (stop.fault == scanFault::tooDeep) return {"exceeded max depth"};
  const char* where = "";
  switch (stop.fault) {
    case scanFault::valueStart: where = "looking for beginning of value"; break;
    case scanFault::keyStart: where = "looking for beginning of object key string"; break;
    case scanFault::afterKey: where = "after object key"; break;
    case scanFault::afterMember: where = "after object key:value pair"; break;
    case scanFault::afterElement: where = "after array element"; break;
    case scanFault::inString: where = "in string literal"; break;
    case scanFault::inEscape: where = "in string escape code"; break;
    case scanFault::inNumber: where = "in numeric literal"; break;
    case scanFault::inLiteral: where = "in literal"; break;
    case scanFault::afterTop: where = "after top-level value"; break;
    default: where = "in value"; break;
  }
  return {"invalid character " + describeByte(*stop.at) + " " + where};
}

scanStop readString(const byte* p, const byte* end, std::string& out) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  for (;;) {
    const byte* run = p;
    p = decodeRun(p, end);
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) return {p, scanFault::endOfInput};
    const byte c = *p;
    if (c == '"') return {p + 1, scanFault::none};
    if (c >= 0x80) {
      const std::size_t n = utf8Length(p, end);
      if (n == 0) {
        out.append(kReplacement, 3);
        ++p;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    if (c != '\\') return {p, scanFault::inString};
    if (++p == end) return {p, scanFault::endOfInput};
    switch (*p) {
      case '"': case '\\': case '/': out += static_cast<char>(*p++); continue;
      case 'b': out += '\b'; ++p; continue;
      case 'f': out += '\f'; ++p; continue;
      case 'n': out += '\n'; ++p; continue;
      case 'r': out += '\r'; ++p; continue;
      case 't': out += '\t'; ++p; continue;
      case 'u': break;
      default: return {p, scanFault::inEscape};
    }
    ++p;
    char32_t cp = 0;
    for (int i = 0; i < 4; ++i, ++p) {
      if (p == end) return {p, scanFault::endOfInput};
      if (kHex[*p] < 0) return {p, scanFault::inEscape};
      cp = cp << 4 | static_cast<char32_t>(kHex[*p]);
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // Paired only with an immediately following low surrogate escape; anything else is
      // left for the next round, which also reports it if it is malformed.
      char32_t low = 0;
      bool paired = end - p >= 6 && p[0] == '\\' && p[1] == 'u';
      for (int i = 2; paired && i < 6; ++i) {
        paired = kHex[p[i]] >= 0;
        low = low << 4 | static_cast<char32_t>(kHex[p[i]] & 15);
      }
      if (paired && low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        p += 6;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    appendUtf8(out, cp);
  }
}

}  // namespace detail

using detail::byte;
using detail::scanFault;
using detail::scanStop;

namespace {

common::status scanInto(std::string_view input, scanned& out, trailingRule trailing) {
  const byte* const begin = detail::bytes(input);
  const byte* const end = begin + input.size();
  out.members.clear();
  out.kind = valueKind::null;
  out.raw = {};
  out.end = 0;

  const byte* p = detail::skipSpace(begin, end);
  if (p == end) return detail::describe({p, scanFault::endOfInput}, end);
  const byte* const start = p;
  const valueKind kind = detail::kindOf(*p);

  if (kind != valueKind::object) {
    const scanStop s = detail::skipValue(p, end, 0);
    if (s.fault != scanFault::none) return detail::describe(s, end);
    p = s.at;
  } else {
    // The top object is walked here so that its members can be listed.
    p = detail::skipSpace(p + 1, end);
    if (p == end) return detail::describe({p, scanFault::endOfInput}, end);
    if (*p == '}') {
      ++p;
    } else {
      for (;;) {
        if (*p != '"') return detail::describe({p, scanFault::keyStart}, end);
        memberRef& m = out.members.emplace_back();
        const scanStop name = detail::readString(p + 1, end, m.name);
        if (name.fault != scanFault::none) return detail::describe(name, end);
        p = detail::skipSpace(name.at, end);
        if (p == end) return detail::describe({p, scanFault::endOfInput}, end);
        if (*p != ':') return detail::describe({p, scanFault::afterKey}, end);
        p = detail::skipSpace(p + 1, end);
        if (p == end) return detail::describe({p, scanFault::endOfInput}, end);
        const byte* const valueStart = p;
        const scanStop v = detail::skipValue(p, end, 1);
        if (v.fault != scanFault::none) return detail::describe(v, end);
        m.kind = detail::kindOf(*valueStart);
        m.raw = std::string_view(reinterpret_cast<const char*>(valueStart),
                                 static_cast<std::size_t>(v.at - valueStart));
        p = detail::skipSpace(v.at, end);
        if (p == end) return detail::describe({p, scanFault::endOfInput}, end);
        if (*p == '}') {
          ++p;
          break;
        }
        if (*p != ',') return detail::describe({p, scanFault::afterMember}, end);
        p = detail::skipSpace(p + 1, end);
        if (p == end) return detail::describe({p, scanFault::endOfInput}, end);
      }
    }
  }

  out.kind = kind;
  out.raw = std::string_view(reinterpret_cast<const char*>(start),
                             static_cast<std::size_t>(p - start));
  out.end = static_cast<std::size_t>(p - begin);
  if (trailing == trailingRule::onlyWhitespace) {
    const byte* rest = detail::skipSpace(p, end);
    if (rest != end) return detail::describe({rest, scanFault::afterTop}, end);
  }
  return {};
}

}  // namespace

common::status scan(std::string_view input, scanned& out, trailingRule trailing) {
  auto error = scanInto(input, out, trailing);
  if (error.failed()) out = scanned{};
  return error;
}

std::string decodeString(std::string_view raw) {
  std::string out;
  if (raw.size() < 2) return out;
  const byte* p = detail::bytes(raw);
  detail::readString(p + 1, p + raw.size(), out);
  return out;
}

bool foldEquals(std::string_view name, std::string_view recordName) {
  std::size_t i = 0;
  for (const char want : recordName) {
    if (i >= name.size()) return false;
    const auto c = static_cast<byte>(name[i]);
    if (c < 0x80) {
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
      if (lower != want) return false;
      ++i;
    } else if (want == 's' && name.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == name.size();
}

const memberRef* findFolded(const scanned& object, std::string_view recordName) {
  for (auto it = object.members.rbegin(); it != object.members.rend(); ++it) {
    if (foldEquals(it->name, recordName)) return &*it;
  }
  return nullptr;
}

namespace {

bool hasChildren(const value& v) { return !v.array.empty() || !v.object.empty(); }

// Moves the children that have children of their own to `pending`, then lets go of the rest.
void shallowClear(value& v, std::vector<value>& pending) {
  for (value& c : v.array)
    if (hasChildren(c)) pending.push_back(std::move(c));
  for (auto& member : v.object)
    if (hasChildren(member.second)) pending.push_back(std::move(member.second));
  v.array.clear();
  v.object.clear();
}

}  // namespace

value::~value() {
  if (!hasChildren(*this)) return;
  std::vector<value> pending;
  shallowClear(*this, pending);
  while (!pending.empty()) {
    value v = std::move(pending.back());
    pending.pop_back();
    shallowClear(v, pending);
  }
}

value value::makeString(std::string s) {
  value v;
  v.kind = valueKind::string;
  v.text = std::move(s);
  return v;
}

value value::makeArray(valueList a) {
  value v;
  v.kind = valueKind::array;
  v.array = std::move(a);
  return v;
}

value value::makeObject(objectMap o) {
  value v;
  v.kind = valueKind::object;
  v.object = std::move(o);
  return v;
}

common::status parse(std::string_view input, value& out) {
  const byte* const begin = detail::bytes(input);
  const byte* const end = begin + input.size();
  out = value{};

  std::vector<value*> open;  // containers being filled, innermost last
  std::string key;
  value* slot = &out;
  const byte* p = detail::skipSpace(begin, end);
  scanStop fail;

value:
  if (p == end) {
    fail = {p, scanFault::endOfInput};
    goto failed;
  }
  switch (*p) {
    case '{':
      if (open.size() == kMaxDepth) {
        fail = {p, scanFault::tooDeep};
        goto failed;
      }
      slot->kind = valueKind::object;
      open.push_back(slot);
      p = detail::skipSpace(p + 1, end);
      if (p != end && *p == '}') {
        ++p;
        open.pop_back();
        goto after;
      }
      goto key;
    case '[':
      if (open.size() == kMaxDepth) {
        fail = {p, scanFault::tooDeep};
        goto failed;
      }
      slot->kind = valueKind::array;
      open.push_back(slot);
      p = detail::skipSpace(p + 1, end);
      if (p != end && *p == ']') {
        ++p;
        open.pop_back();
        goto after;
      }
      slot = &slot->array.emplace_back();
      goto value;
    case '"': {
      slot->kind = valueKind::string;
      const scanStop s = detail::readString(p + 1, end, slot->text);
      if (s.fault != scanFault::none) {
        fail = s;
        goto failed;
      }
      p = s.at;
      goto after;
    }
    case 't':
    case 'f':
    case 'n': {
      const scanStop s = detail::skipScalar(p, end);
      if (s.fault != scanFault::none) {
        fail = s;
        goto failed;
      }
      slot->kind = *p == 'n' ? valueKind::null : valueKind::boolean;
      slot->boolean = *p == 't';
      p = s.at;
      goto after;
    }
    default: {
      const scanStop s = detail::skipScalar(p, end);
      if (s.fault != scanFault::none) {
        fail = s;
        goto failed;
      }
      slot->kind = valueKind::number;
      slot->text.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(s.at - p));
      p = s.at;
      goto after;
    }
  }

after:
  if (open.empty()) {
    p = detail::skipSpace(p, end);
    if (p != end) {
      fail = {p, scanFault::afterTop};
      goto failed;
    }
    return {};
  }
  p = detail::skipSpace(p, end);
  if (p == end) {
    fail = {p, scanFault::endOfInput};
    goto failed;
  }
  if (open.back()->kind == valueKind::object) {
    if (*p == ',') {
      p = detail::skipSpace(p + 1, end);
      goto key;
    }
    if (*p == '}') {
      ++p;
      open.pop_back();
      goto after;
    }
    fail = {p, scanFault::afterMember};
    goto failed;
  }
  if (*p == ',') {
    p = detail::skipSpace(p + 1, end);
    slot = &open.back()->array.emplace_back();
    goto value;
  }
  if (*p == ']') {
    ++p;
    open.pop_back();
    goto after;
  }
  fail = {p, scanFault::afterElement};
  goto failed;

key:
  if (p == end || *p != '"') {
    fail = {p, scanFault::keyStart};
    goto failed;
  }
  {
    key.clear();
    const scanStop s = detail::readString(p + 1, end, key);
    if (s.fault != scanFault::none) {
      fail = s;
      goto failed;
    }
    p = detail::skipSpace(s.at, end);
    if (p == end || *p != ':') {
      fail = {p, scanFault::afterKey};
      goto failed;
    }
    p = detail::skipSpace(p + 1, end);
    auto [it, inserted] = open.back()->object.try_emplace(std::move(key));
    if (!inserted) it->second = value{};
    slot = &it->second;
    goto value;
  }

failed:
  out = value{};
  return detail::describe(fail, end);
}

bool takeString(const memberRef& member, std::string& out) {
  if (member.kind == valueKind::null) return true;
  if (member.kind != valueKind::string) return false;
  out = decodeString(member.raw);
  return true;
}

}  // namespace common::json
