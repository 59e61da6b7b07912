// engineStandin: the engine's inspect API on a Unix socket, answering with canned replies.
// The engine stand-in: an HTTP/1.1 server on a Unix socket answering inspect requests with
// canned replies, on a thread of its own.
//
//   engineStandin engine;                     // on /var/run/docker.sock, own thread
//   engine.setAnnotation(id, "se.zorv.config-id", "alpha");
//   engine.setReply(id, {rawBytes, cannedReply::Then::hold});   // statuses, chunked, stalls ...
//   engine.calls(id);                         // requests seen for that container
#pragma once
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/kit/io.hpp"

namespace kit {

// ---- engine stand-in ----------------------------------------------------------------------

// A canned answer to one inspect request.
struct cannedReply {
  enum class afterReply { close, hold };
  cannedReply(std::string b = {}, afterReply t = afterReply::close) : bytes(std::move(b)), then(t) {}
  std::string bytes;        // written as they are: status line, headers, body
  afterReply then = afterReply::close;  // hold: keep the connection open, read and discard until the peer goes
};

// Helpers for cannedReply::bytes.
std::string httpResponse(int status, std::string_view body,
                         std::string_view extraHeaders = "Content-Type: application/json\r\n");
std::string chunkedResponse(int status, const std::vector<std::string>& chunks);
std::string closeDelimitedResponse(int status, std::string_view body);
// {"State":{...,"Pid":mainPid},"HostConfig":{"Annotations":{...}}} with the values escaped as
// JSON strings; a mainPid of 0 is a container that is not running.
std::string inspectBody(const std::map<std::string, std::string>& annotations, pid_t mainPid = 0);

class engineStandin {
 public:
  explicit engineStandin(std::string socketPath = std::string(kEngineSocket));
  ~engineStandin();
  engineStandin(const engineStandin&) = delete;
  engineStandin& operator=(const engineStandin&) = delete;

  // The default answer for a known id: 200 with inspectBody of its annotations and main pid;
  // unknown ids get 404 with an engine-like message body.
  void setAnnotation(const std::string& id, const std::string& key, const std::string& value);
  // The container's main process (State.Pid); without one the container is not running. The
  // gate admits only peers that share this process's container cgroup.
  void setMainPid(const std::string& id, pid_t pid);
  // Replaces the default answer for one id.
  void setReply(const std::string& id, cannedReply reply);
  // Replaces the answer for every id without a reply of its own.
  void setDefaultReply(cannedReply reply);

  int calls(const std::string& id) const;  // inspect requests seen for id
  int totalCalls() const;                  // every request, any path
  int connections() const;                 // connections accepted
  int openConnections() const;             // connections not yet closed by either side
  bool waitForCalls(const std::string& id, int n, millis timeout = 5s) const;
  // Until no connection is open (the stand-in sees a close only when it next reads).
  bool waitIdle(millis timeout = 5s) const;
  std::vector<std::string> requestHeads() const;  // each request head as received
  const std::string& socketPath() const { return path_; }

 private:
  struct standinState;
  std::string path_;
  std::shared_ptr<standinState> state_;
  std::thread thread_;
};

}  // namespace kit
