// Helpers the JSON fuzz targets share: a structural comparison that does not recurse (inputs
// nest to the reader's limit) and a hard failure that libFuzzer reports with the input.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

inline bool sameDocument(const common::json::value& a, const common::json::value& b) {
  using common::json::valueKind;
  std::vector<std::pair<const common::json::value*, const common::json::value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind != y->kind) return false;
    switch (x->kind) {
      case valueKind::null: break;
      case valueKind::boolean:
        if (x->boolean != y->boolean) return false;
        break;
      case valueKind::number:
      case valueKind::string:
        if (x->text != y->text) return false;
        break;
      case valueKind::array:
        if (x->array.size() != y->array.size()) return false;
        for (std::size_t i = 0; i < x->array.size(); ++i) work.emplace_back(&x->array[i], &y->array[i]);
        break;
      case valueKind::object: {
        if (x->object.size() != y->object.size()) return false;
        auto j = y->object.begin();
        for (auto i = x->object.begin(); i != x->object.end(); ++i, ++j) {
          if (i->first != j->first) return false;
          work.emplace_back(&i->second, &j->second);
        }
        break;
      }
    }
  }
  return true;
}

inline std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace fuzz
