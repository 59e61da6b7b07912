// EXAMPLE ONLY, not part of zorv: a reference /usr/bin/zorv-config-resolve backed by the
// example store (examples/lib/store.hpp). A real host ships its own resolve tool.
//
//   zorv-config-resolve --schema-dir DIR IDENTITY                 (the shim, at create)
//   zorv-config-resolve --schema-dir DIR --fields-stdin IDENTITY  (the gate, for a get)
//
// Prints the identity's configuration as one JSON object of strings. With --fields-stdin,
// standard input names the wanted fields: a JSON array of names, an object whose member
// names are the wanted fields, or nothing (or null) for all of them; names the store lacks
// are left out. The schema directory is accepted and not used.
//
// Exit status: 0 answered; 6 refused (unknown or unusable identity, a malformed field list);
// 2 anything else (bad command line, an unreadable store file).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "examples/lib/json_lite.hpp"
#include "examples/lib/store.hpp"

namespace {

constexpr int kRefused = 6;
constexpr int kFailed = 2;

int fail(int status, const std::string& why) {
  std::fprintf(stderr, "zorv-config-resolve: %s\n", why.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using example::json::Value;
  bool fieldsStdin = false;
  bool haveSchemaDir = false;
  std::string identity;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--schema-dir" && i + 1 < argc) {
      haveSchemaDir = true;
      ++i;
    } else if (arg == "--fields-stdin") {
      fieldsStdin = true;
    } else if (!arg.starts_with("--")) {
      identity = arg;
      ++positional;
    } else {
      return fail(kFailed, "unknown option " + std::string(arg));
    }
  }
  if (!haveSchemaDir || positional != 1)
    return fail(kFailed, "usage: zorv-config-resolve --schema-dir DIR [--fields-stdin] IDENTITY");
  if (!example::store::validIdentity(identity))
    return fail(kRefused, "not a usable identity: " + example::json::quote(identity));

  std::string path = example::store::pathOf(identity);
  std::string text;
  if (!example::store::readFile(path, text)) {
    if (errno == ENOENT) return fail(kRefused, "no configuration for identity " + example::json::quote(identity));
    return fail(kFailed, "read " + path + ": " + std::strerror(errno));
  }
  auto stored = example::json::parse(text);
  if (!stored || !example::store::isObjectOfStrings(*stored))
    return fail(kFailed, path + " is not a JSON object of strings");

  bool all = true;
  std::set<std::string, std::less<>> wanted;
  if (fieldsStdin) {
    std::string input;
    if (!example::store::readAll(STDIN_FILENO, input)) return fail(kFailed, "cannot read standard input");
    if (input.find_first_not_of(" \t\r\n") != std::string::npos) {
      auto request = example::json::parse(input);
      if (!request) return fail(kRefused, "the wanted fields are not JSON");
      if (request->kind == Value::Kind::array) {
        all = false;
        for (const auto& item : request->items) {
          if (item.kind != Value::Kind::string) return fail(kRefused, "the wanted fields are not all names");
          wanted.insert(item.text);
        }
      } else if (request->isObject()) {
        all = false;
        for (const auto& m : request->members) wanted.insert(m.first);
      } else if (request->kind != Value::Kind::null) {
        return fail(kRefused, "the wanted fields are neither an array nor an object");
      }
    }
  }

  Value out;
  out.kind = Value::Kind::object;
  for (const auto& m : stored->members) {
    if (!all && !wanted.contains(m.first)) continue;
    // A repeated member in the file: the later one counts, and only once.
    std::erase_if(out.members, [&](const auto& e) { return e.first == m.first; });
    out.members.push_back(m);
  }
  std::string line = example::json::write(out) + "\n";
  if (!example::store::writeAll(STDOUT_FILENO, line)) return fail(kFailed, "cannot write the answer");
  return 0;
}
