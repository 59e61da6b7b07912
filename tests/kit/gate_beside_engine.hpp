// gateBesideEngine: the real gate for end-to-end tests with a real engine, and its internal leg.
// The real gate, socket-activated in a directory of its own that containers mount, with a
// resolve tool that answers every identity with fields of its own (the shim's create-time
// lookup and the gate's get alike), and deliveries through its internal leg.
//
//   gateBesideEngine gate(caseDir());            // gate.socketDir() is mounted at /gate
//   gate.waitForStreams("web", 1);               // the consumer was admitted: a push reached it
//   gate.waitForLog("no identity attested (refused): ...");
#pragma once
#include <string>

#include "tests/kit/gate_process.hpp"
#include "tests/kit/io.hpp"

namespace kit {

class gateBesideEngine {
 public:
  // The socket at DIR/gate/gate.sock; installs /usr/bin/zorv-config-resolve.
  explicit gateBesideEngine(const std::string& dir);
  // The gate never removes its internal socket; the next gate in this namespace needs the path.
  ~gateBesideEngine();
  gateBesideEngine(const gateBesideEngine&) = delete;
  gateBesideEngine& operator=(const gateBesideEngine&) = delete;

  const std::string& socketDir() const { return dir_; }
  std::string socketPath() const { return dir_ + "/gate.sock"; }

  // What the resolve tool answers for IDENTITY: {"ZORV_ID":"<identity>","ZORV_A":"1"}.
  static std::string fieldsOf(const std::string& identity);
  // A get request line (without its line feed) and the reply the gate sends to a consumer
  // admitted under IDENTITY.
  static std::string getRequest(const std::string& id);
  static std::string getReply(const std::string& id, const std::string& identity);

  // One delivery of PAYLOAD to IDENTITY on the internal leg; the answer line ("" without one).
  std::string deliver(const std::string& identity, const std::string& payload);
  // Delivers until the gate counts STREAMS live streams of IDENTITY; true once it did. Every
  // delivery that counted a stream was pushed to it.
  bool waitForStreams(const std::string& identity, int streams, millis timeout = 20s);

  bool waitForLog(const std::string& text, millis timeout = 15s) const {
    return gate_.waitForLog(text, timeout);
  }
  std::string log() const { return gate_.stderrText(); }
  std::vector<fdInfo> openFds() const { return gate_.openFds(); }

 private:
  std::string dir_;
  gateProcess gate_;
};

}  // namespace kit
