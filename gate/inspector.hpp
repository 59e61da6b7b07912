// The gate's only contact with the container engine: one annotation of one container.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace gate {

// What the engine says of a container: the annotation asked for (never empty) and its main
// process (State.Pid), 0 when the container is not running or the reply names none.
// Attestation checks the peer against that process.
struct inspectAnswer {
  std::string value;
  std::int64_t statePid = 0;
};

class engineInspector {
 public:
  virtual ~engineInspector() = default;
  // containerId is the full 64-character id; messages show its first 12 characters.
  virtual boost::asio::awaitable<common::result<inspectAnswer>> annotation(
      std::string containerId, std::string key) = 0;
};

// One limit over the whole exchange with the engine: dial, request, head and body.
inline constexpr std::chrono::milliseconds kInspectLimit{10'000};

// Asks a Docker Engine over its Unix socket, one fresh connection per call.
class dockerInspector final : public engineInspector {
 public:
  explicit dockerInspector(std::string socketPath, std::chrono::milliseconds limit = kInspectLimit)
      : socketPath_(std::move(socketPath)), limit_(limit) {}
  boost::asio::awaitable<common::result<inspectAnswer>> annotation(std::string containerId,
                                                                   std::string key) override;
  const std::string& socketPath() const { return socketPath_; }

 private:
  std::string socketPath_;
  std::chrono::milliseconds limit_;
};

// The annotation `key` in an inspect document (the first JSON value of `body`) and its
// State.Pid: the value, or the error "engine inspect response unreadable for ..." /
// "container ... carries no ...".
common::result<inspectAnswer> annotationFromInspect(std::string_view body, std::string_view shortId,
                                       std::string_view key);

}  // namespace gate
