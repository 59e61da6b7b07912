// Machine-readable figures of the benchmarks (`--json FILE`): one JSON object per line, appended,
// so that several runs and several programs can share one file and the report generator never
// has to parse the human-readable output. Header-only: every benchmark includes it, whatever
// support code it links.
#pragma once
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace benchfig {

inline std::FILE*& sink() {
  static std::FILE* f = nullptr;
  return f;
}

// Opens FILE for appending; the figures go nowhere until this is called.
inline bool open(const char* path) {
  sink() = std::fopen(path, "a");
  return sink() != nullptr;
}

inline std::string quoted(const std::string& s) {
  std::string o;
  o += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
      continue;
    }
    o += c;
  }
  o += '"';
  return o;
}

inline std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  char b[40];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

// 10000 as "10,000", as the human-readable lines have always printed their sizes.
inline std::string grouped(unsigned long long n) {
  std::string d = std::to_string(n), o;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i && (d.size() - i) % 3 == 0) o += ',';
    o += d[i];
  }
  return o;
}

struct figure {
  std::string bench;   // the program
  std::string name;    // which figure of it
  double x = NAN;      // the swept size, where there is one
  double value = NAN;  // our side
  double baseline = NAN;
  std::string unit;
  // The goal, judged on the ratio value/baseline (goalOn "ratio") or on the value itself.
  std::string goalOn, goalOp;
  double goal = NAN;
  std::vector<std::pair<std::string, double>> extra;
  std::vector<double> samples, baselineSamples;
};

inline void emit(const figure& f) {
  std::FILE* o = sink();
  if (!o) return;
  // Appends only: GCC 12 misreads chains of std::string operator+ here (-Wrestrict).
  std::string s;
  auto field = [&](const char* key, const std::string& json) {
    s += s.empty() ? "{\"" : ",\"";
    s += key;
    s += "\":";
    s += json;
  };
  field("bench", quoted(f.bench));
  field("name", quoted(f.name));
  field("x", number(f.x));
  field("value", number(f.value));
  field("baseline", number(f.baseline));
  field("unit", quoted(f.unit));
  if (!f.goalOp.empty()) {
    field("goal_on", quoted(f.goalOn));
    field("goal_op", quoted(f.goalOp));
    field("goal", number(f.goal));
  }
  for (const auto& [k, v] : f.extra) field(k.c_str(), number(v));
  auto list = [&](const char* key, const std::vector<double>& v) {
    if (v.empty()) return;
    std::string l = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) l += ',';
      l += number(v[i]);
    }
    l += ']';
    field(key, l);
  };
  list("samples", f.samples);
  list("baseline_samples", f.baselineSamples);
  s += "}\n";
  std::fputs(s.c_str(), o);
  std::fflush(o);
}

}  // namespace benchfig
