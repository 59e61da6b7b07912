// Order statistics the shim benchmarks print: the median, and a percentile by the floor index.
#pragma once
#include <algorithm>
#include <cstddef>
#include <vector>

namespace kit {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `p` a fraction (0.9 for p90); the sample at index floor(p * n), the largest past the end.
inline double fractile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace kit
