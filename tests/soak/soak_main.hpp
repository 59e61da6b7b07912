// What both soak mains share: the options every soak takes and the run that ends in a results file.
#pragma once
#include <cstdio>
#include <exception>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "tests/soak/soak_tally.hpp"

namespace soak {

// Reads the command line into `o`: --duration S, --out DIR and --skip A,B for every soak, the
// rest through `own` (given the option and a reader of its value; false for an unknown one).
// False, with `usage` on standard error, when an option is not known.
template <class Opts>
bool parseOptions(int argc, char** argv, Opts& o, const char* usage,
                  const std::function<bool(const std::string&, const std::function<std::string()>&)>& own) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::function<std::string()> next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--duration") o.duration = std::stoi(next());
    else if (a == "--out") o.out = next();
    else if (a == "--skip") {
      std::stringstream list(next());
      for (std::string k; std::getline(list, k, ',');) o.skip.insert(k);
    } else if (!own(a, next)) {
      std::fprintf(stderr, "%s\n", usage);
      return false;
    }
  }
  return true;
}

// Runs `body`; an exception out of it is a violation (the soak did not run to its end). Writes
// `results` to OUT/<part>-results.tsv and returns the exit status: 0 only without a violation.
inline int runAndReport(soakTally& results, const std::string& part, const std::string& out,
                        const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    results.violate("the soak ran to its end", e.what());
  }
  results.meta(part + ".violations", std::to_string(results.violations()));
  results.write(out + "/" + part + "-results.tsv");
  std::fprintf(stderr, "soak_%s: %ld violations\n", part.c_str(), results.violations());
  return results.violations() == 0 ? 0 : 1;
}

}  // namespace soak
