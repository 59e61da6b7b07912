// A deliberately small JSON reader and writer for the example programs. It keeps number and
// literal text as written, decodes string escapes, and writes compact text. The product's own
// codec lives in common/; the examples stay free of it so they can be read and copied alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace example::json {

struct Value {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  std::string text;  // decoded string, or the literal/number text as written
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // in input order

  bool isObject() const { return kind == Kind::object; }
  // The last member of that exact name: later duplicates win, as in the rest of the system.
  const Value* find(std::string_view name) const {
    const Value* hit = nullptr;
    for (const auto& [k, v] : members)
      if (k == name) hit = &v;
    return hit;
  }
};

namespace detail {

inline void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  std::optional<Value> document() {
    Value v;
    skipSpace();
    if (!value(v, 0)) return std::nullopt;
    skipSpace();
    if (pos_ != in_.size()) return std::nullopt;
    return v;
  }

 private:
  static constexpr int kMaxDepth = 512;

  void skipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }
  bool eat(char c) {
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word, Value& v, Value::Kind kind) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    v.kind = kind;
    v.text = std::string(word);
    return true;
  }
  bool hex4(std::uint32_t& cp) {
    if (in_.size() - pos_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = in_[pos_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') cp |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') cp |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') cp |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  bool string(std::string& out) {
    if (!eat('"')) return false;
    while (pos_ < in_.size()) {
      char c = in_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= in_.size()) return false;
      char e = in_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && in_.substr(pos_, 2) == "\\u") {
            std::size_t save = pos_;
            pos_ += 2;
            std::uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            else pos_ = save, cp = 0xFFFD;
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          appendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool number(Value& v) {
    std::size_t start = pos_;
    eat('-');
    auto digits = [&] {
      std::size_t s = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      return pos_ > s;
    };
    if (eat('0')) {
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    v.kind = Value::Kind::number;
    v.text = std::string(in_.substr(start, pos_ - start));
    return true;
  }
  bool value(Value& v, int depth) {
    if (depth > kMaxDepth || pos_ >= in_.size()) return false;
    switch (in_[pos_]) {
      case 'n': return literal("null", v, Value::Kind::null);
      case 't': return literal("true", v, Value::Kind::boolean);
      case 'f': return literal("false", v, Value::Kind::boolean);
      case '"': v.kind = Value::Kind::string; return string(v.text);
      case '[': {
        ++pos_;
        v.kind = Value::Kind::array;
        skipSpace();
        if (eat(']')) return true;
        for (;;) {
          Value item;
          skipSpace();
          if (!value(item, depth + 1)) return false;
          v.items.push_back(std::move(item));
          skipSpace();
          if (eat(']')) return true;
          if (!eat(',')) return false;
        }
      }
      case '{': {
        ++pos_;
        v.kind = Value::Kind::object;
        skipSpace();
        if (eat('}')) return true;
        for (;;) {
          std::string name;
          Value member;
          skipSpace();
          if (!string(name)) return false;
          skipSpace();
          if (!eat(':')) return false;
          skipSpace();
          if (!value(member, depth + 1)) return false;
          v.members.emplace_back(std::move(name), std::move(member));
          skipSpace();
          if (eat('}')) return true;
          if (!eat(',')) return false;
        }
      }
      default: return number(v);
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace detail

// Exactly one JSON value with optional whitespace around it, or nothing.
inline std::optional<Value> parse(std::string_view text) { return detail::Parser(text).document(); }

// A JSON string literal. <, > and & are escaped so the text is safe to embed anywhere.
inline std::string quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Compact text of a value; members keep their order.
inline void writeTo(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::string: out += quote(v.text); return;
    case Value::Kind::array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        writeTo(out, v.items[i]);
      }
      out += ']';
      return;
    case Value::Kind::object:
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        out += quote(v.members[i].first);
        out += ':';
        writeTo(out, v.members[i].second);
      }
      out += '}';
      return;
    default: out += v.text; return;
  }
}

inline std::string write(const Value& v) {
  std::string out;
  writeTo(out, v);
  return out;
}

}  // namespace example::json
