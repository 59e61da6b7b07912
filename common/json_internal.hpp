// Pieces the reader, the writer and the quoting share; not part of the public interface.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json.hpp"

namespace common::json::detail {

using byte = unsigned char;

enum class scanFault : std::uint8_t {
  none,
  endOfInput,
  valueStart,
  keyStart,
  afterKey,
  afterMember,
  afterElement,
  inString,
  inEscape,
  inNumber,
  inLiteral,
  afterTop,
  tooDeep,
};

struct scanStop {
  const byte* at = nullptr;  // just past the value, or the offending byte
  scanFault fault = scanFault::none;
};

// The first byte from `p` that ends a run: one of `kStops`, a control byte (below 0x20) when
// `kControl`, any byte from 0x80 when `kNonAscii`. Sixteen bytes at a time where SSE2 is there;
// `tailStops` must say the same of a single byte, for the rest.
template <bool kControl, bool kNonAscii, char... kStops, typename TailStops>
inline const byte* runEnd(const byte* p, const byte* end, TailStops tailStops) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8(kStops)))), ...);
    if constexpr (kControl) {
      const __m128i ctl = _mm_set1_epi8(0x1F);
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(x, ctl), ctl));
    }
    if constexpr (kNonAscii) hit = _mm_or_si128(hit, x);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && !tailStops(*p)) ++p;
  return p;
}

inline bool isSpace(byte c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline const byte* skipSpace(const byte* p, const byte* end) {
  while (p != end && isSpace(*p)) ++p;
  return p;
}

// Validates one value that starts at `p` (no leading whitespace), nested inside `openDepth`
// containers already.
scanStop skipValue(const byte* p, const byte* end, std::size_t openDepth);

// Validates the rest of a string whose opening quote is just before `p`; on success `at` is
// just past the closing quote.
scanStop skipString(const byte* p, const byte* end);

common::failure describe(scanStop stop, const byte* end);

// Length of the well-formed UTF-8 sequence at `p` (which is >= 0x80), or 0 when the byte
// there does not start one.
inline std::size_t utf8Length(const byte* p, const byte* end) {
  const byte c = *p;
  const std::size_t left = static_cast<std::size_t>(end - p);
  auto cont = [](byte b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(p[2])) return 0;
    const byte b = p[1];
    if (c == 0xE0) return b >= 0xA0 && b <= 0xBF ? 3 : 0;
    if (c == 0xED) return b >= 0x80 && b <= 0x9F ? 3 : 0;
    return cont(b) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(p[2]) || !cont(p[3])) return 0;
    const byte b = p[1];
    if (c == 0xF0) return b >= 0x90 && b <= 0xBF ? 4 : 0;
    if (c == 0xF4) return b >= 0x80 && b <= 0x8F ? 4 : 0;
    return cont(b) ? 4 : 0;
  }
  return 0;
}

inline char32_t utf8Decode(const byte* p, std::size_t n) {
  switch (n) {
    case 2: return (char32_t{p[0]} & 0x1F) << 6 | (p[1] & 0x3F);
    case 3: return (char32_t{p[0]} & 0x0F) << 12 | (char32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F);
    default:
      return (char32_t{p[0]} & 0x07) << 18 | (char32_t{p[1]} & 0x3F) << 12 |
             (char32_t{p[2]} & 0x3F) << 6 | (p[3] & 0x3F);
  }
}

inline void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)),
                       static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

inline const byte* bytes(std::string_view s) { return reinterpret_cast<const byte*>(s.data()); }

// Validates and decodes the rest of a string whose opening quote is just before `p`,
// appending the text to `out`; on success `at` is just past the closing quote.
scanStop readString(const byte* p, const byte* end, std::string& out);

}  // namespace common::json::detail
