// The real gate beside a real engine: activation, the identity-keyed resolve tool, deliveries.
#include "tests/kit/gate_beside_engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace kit {
namespace {

std::string socketDirIn(const std::string& dir) {
  std::string d = dir + "/gate";
  ::mkdir(d.c_str(), 0755);
  return d;
}

}  // namespace

gateBesideEngine::gateBesideEngine(const std::string& dir)
    : dir_(socketDirIn(dir)), gate_(gateProcess::activated(dir_ + "/gate.sock")) {
  // The last argument is the identity, for the shim's lookup and the gate's get alike.
  writeStub("/usr/bin/zorv-config-resolve",
            "for a; do id=$a; done\n"
            "case \" $* \" in *' --fields-stdin '*) cat > /dev/null ;; esac\n"
            "printf '{\"ZORV_ID\":\"%s\",\"ZORV_A\":\"1\"}' \"$id\"\n");
}

gateBesideEngine::~gateBesideEngine() {
  gate_.kill();
  ::unlink(std::string(kInternalSocket).c_str());
}

std::string gateBesideEngine::fieldsOf(const std::string& identity) {
  return "{\"ZORV_ID\":\"" + identity + "\",\"ZORV_A\":\"1\"}";
}

std::string gateBesideEngine::getRequest(const std::string& id) {
  return "{\"request\":\"get\",\"id\":\"" + id + "\"}";
}

std::string gateBesideEngine::getReply(const std::string& id, const std::string& identity) {
  return "{\"reply\":\"get\",\"id\":\"" + id + "\",\"fields\":" + fieldsOf(identity) + "}";
}

std::string gateBesideEngine::deliver(const std::string& identity, const std::string& payload) {
  common::uniqueFd leg = connectUnix(std::string(kInternalSocket));
  if (!leg) return "";
  if (!writeAll(leg.get(), "{\"deliver\":\"" + identity + "\",\"payload\":" + payload + "}\n"))
    return "";
  readResult r = readLine(leg.get(), 10s);
  return r ? r.text : "";
}

bool gateBesideEngine::waitForStreams(const std::string& identity, int streams, millis timeout) {
  std::string want = "{\"written\":" + std::to_string(streams) + "}";
  return waitUntil([&] { return deliver(identity, "{\"pushed\":true}") == want; }, timeout, 100ms);
}

}  // namespace kit
