// EXAMPLE consumer of the gate socket, linked statically so one file can be bind-mounted into
// any container image.
//
//   zorv-consumer [-s SOCKET] get [FIELDS]    one get; FIELDS is JSON, e.g. '["LOG_LEVEL"]'
//   zorv-consumer [-s SOCKET] set FIELDS      one set; FIELDS is a JSON object
//   zorv-consumer [-s SOCKET] watch [COUNT]   a get of everything, then every pushed line
//                                             (after COUNT of them, if given, it exits)
//
// SOCKET defaults to $ZORV_GATE_SOCKET, else /run/zorv-config/gate.sock. Every line received
// that concerns the command is printed as it came. Exit status: 0 success; 1 bad usage or no
// connection; 2 the reply says "refused"; 3 the reply says "error"; 4 the gate ended the
// connection (it logs why: an unattested peer gets no byte).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "examples/lib/json_lite.hpp"
#include "examples/lib/unix_line.hpp"

namespace {

using example::json::Value;

constexpr int kUsage = 1, kRefused = 2, kError = 3, kEnded = 4;

int usage() {
  std::fprintf(stderr,
               "usage: zorv-consumer [-s SOCKET] get [FIELDS]\n"
               "       zorv-consumer [-s SOCKET] set FIELDS\n"
               "       zorv-consumer [-s SOCKET] watch [COUNT]\n");
  return kUsage;
}

const std::string* member(const Value& v, std::string_view name) {
  const Value* m = v.find(name);
  return m && m->kind == Value::Kind::string ? &m->text : nullptr;
}

void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("ZORV_GATE_SOCKET");
  std::string socketPath = env && *env ? env : "/run/zorv-config/gate.sock";
  int i = 1;
  if (i + 1 < argc && std::string_view(argv[i]) == "-s") {
    socketPath = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return usage();
  std::string_view command = argv[i++];
  std::string fieldsArg = i < argc ? argv[i++] : "";
  if (i != argc) return usage();

  std::string fields;  // compact JSON text, or empty for a request without fields
  long watchCount = -1;
  if (command == "get" || command == "set") {
    if (command == "set" && fieldsArg.empty()) return usage();
    if (!fieldsArg.empty()) {
      auto parsed = example::json::parse(fieldsArg);
      if (!parsed) {
        std::fprintf(stderr, "zorv-consumer: FIELDS is not JSON\n");
        return kUsage;
      }
      // Compact text carries no newline, which would end the request line early.
      fields = example::json::write(*parsed);
    }
  } else if (command == "watch") {
    if (!fieldsArg.empty()) {
      char* end = nullptr;
      watchCount = std::strtol(fieldsArg.c_str(), &end, 10);
      if (*end || watchCount < 1) return usage();
    }
  } else {
    return usage();
  }

  int fd = example::unixline::dial(socketPath);
  if (fd < 0) {
    std::fprintf(stderr, "zorv-consumer: connect %s: %s\n", socketPath.c_str(), std::strerror(errno));
    return kUsage;
  }
  const std::string id = "1";
  std::string request = "{\"request\":\"" + std::string(command == "set" ? "set" : "get") + "\",\"id\":\"" + id + "\"";
  if (!fields.empty()) request += ",\"fields\":" + fields;
  request += "}\n";
  // A gate that turns the peer away closes at once, maybe before the request is sent: the
  // read below then meets the end like any other ended connection.
  bool sent = example::unixline::sendAll(fd, request);

  example::unixline::LineReader reader(fd);
  int status = -1;
  long pushed = 0;
  while (sent) {
    auto line = reader.next();
    if (!line) break;
    auto parsed = example::json::parse(*line);
    if (!parsed || !parsed->isObject()) continue;
    if (const std::string* reply = member(*parsed, "reply")) {
      const std::string* replyId = member(*parsed, "id");
      if (!replyId || *replyId != id) continue;
      print(*line);
      const std::string* failed = member(*parsed, "failed");
      status = !failed ? 0 : *failed == "refused" ? kRefused : kError;
      (void)reply;
      if (command != "watch" || status != 0) return status;
    } else if (member(*parsed, "request") && command == "watch") {
      print(*line);
      if (watchCount > 0 && ++pushed == watchCount) return 0;
    }
  }
  std::fprintf(stderr, "zorv-consumer: the gate ended the connection%s\n",
               status < 0 ? " without a reply (the gate's log says why)" : "");
  return kEnded;
}
