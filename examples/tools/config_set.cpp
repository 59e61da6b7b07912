// EXAMPLE ONLY, not part of zorv: a reference /usr/bin/zorv-config-set backed by the example
// store (examples/lib/store.hpp). A real host ships its own set tool.
//
//   zorv-config-set --identity IDENTITY --stdin-json --schema-dir DIR
//
// Standard input is a JSON object: each string member is written, each null member removed.
// After the write the tool tells the gate's internal leg, so that every live consumer of the
// identity hears of it: a delivery whose payload is the object as written, or, when the
// object named no field, a report that no pushed message was composed. The gate's answer is
// printed on standard output. The schema directory is accepted and not used.
//
// Exit status: 0 written (also when the gate could not be told: the write stands, and
// standard error says so); 1 refused (unknown or unusable identity, input that is not an
// object of strings and nulls); 2 anything else.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "examples/lib/json_lite.hpp"
#include "examples/lib/store.hpp"
#include "examples/lib/unix_line.hpp"

namespace {

constexpr int kRefused = 1;
constexpr int kFailed = 2;
constexpr const char* kInternalLeg = "/run/zorv-config-gate/internal.sock";
constexpr int kAnswerWaitMs = 10000;

int fail(int status, const std::string& why) {
  std::fprintf(stderr, "zorv-config-set: %s\n", why.c_str());
  return status;
}

// The gate may not be running (it starts on its first consumer): the write is kept either way.
void tellGate(const std::string& message) {
  using namespace example::unixline;
  int fd = dial(kInternalLeg);
  if (fd < 0) {
    std::fprintf(stderr, "zorv-config-set: written, but no consumer was told: connect %s: %s\n",
                 kInternalLeg, std::strerror(errno));
    return;
  }
  LineReader reader(fd);
  std::optional<std::string> answer;
  if (sendAll(fd, message + "\n")) answer = reader.next(kAnswerWaitMs);
  if (answer) std::printf("%s\n", answer->c_str());
  else std::fprintf(stderr, "zorv-config-set: written, but the gate did not answer (see its log)\n");
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  using example::json::Value;
  std::string identity;
  bool haveIdentity = false, stdinJson = false, haveSchemaDir = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--identity" && i + 1 < argc) {
      identity = argv[++i];
      haveIdentity = true;
    } else if (arg == "--schema-dir" && i + 1 < argc) {
      haveSchemaDir = true;
      ++i;
    } else if (arg == "--stdin-json") {
      stdinJson = true;
    } else {
      return fail(kFailed, "unknown argument " + std::string(arg));
    }
  }
  if (!haveIdentity || !stdinJson || !haveSchemaDir)
    return fail(kFailed, "usage: zorv-config-set --identity IDENTITY --stdin-json --schema-dir DIR");
  if (!example::store::validIdentity(identity))
    return fail(kRefused, "not a usable identity: " + example::json::quote(identity));

  std::string input;
  if (!example::store::readAll(STDIN_FILENO, input)) return fail(kFailed, "cannot read standard input");
  auto change = example::json::parse(input);
  if (!change || !change->isObject()) return fail(kRefused, "the fields to set are not a JSON object");
  for (const auto& m : change->members)
    if (m.second.kind != Value::Kind::string && m.second.kind != Value::Kind::null)
      return fail(kRefused, "field " + example::json::quote(m.first) + " is neither a string nor null");

  std::string path = example::store::pathOf(identity);
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT)
    return fail(kRefused, "no configuration for identity " + example::json::quote(identity));
  {
    example::store::Lock lock(identity);
    if (!lock.held()) return fail(kFailed, "cannot lock the store for " + example::json::quote(identity));
    std::string text;
    if (!example::store::readFile(path, text)) {
      if (errno == ENOENT) return fail(kRefused, "no configuration for identity " + example::json::quote(identity));
      return fail(kFailed, "read " + path + ": " + std::strerror(errno));
    }
    auto stored = example::json::parse(text);
    if (!stored || !example::store::isObjectOfStrings(*stored))
      return fail(kFailed, path + " is not a JSON object of strings");
    for (const auto& [name, value] : change->members) {
      std::erase_if(stored->members, [&](const auto& e) { return e.first == name; });
      if (value.kind == Value::Kind::string) stored->members.emplace_back(name, value);
    }
    if (!example::store::replaceFile(path, example::json::write(*stored) + "\n"))
      return fail(kFailed, "write " + path + ": " + std::strerror(errno));
  }

  if (change->members.empty())
    tellGate("{\"composition_failed\":{\"writer\":" + example::json::quote(identity) + "}}");
  else
    tellGate("{\"deliver\":" + example::json::quote(identity) + ",\"payload\":" + example::json::write(*change) + "}");
  return 0;
}
