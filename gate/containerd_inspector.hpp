// The containerd client: a container's annotation and its task's pid through containerd's gRPC API.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "gate/inspector.hpp"

namespace gate {

// Asks containerd over its Unix socket, in one namespace (the CRI plugin's k8s.io): the
// containers service for the container's labels and OCI spec, whose annotations hold the
// identity, and the tasks service for its task, whose pid is the main process. Both calls go
// out at once on the one channel the inspector keeps for the life of the process, each within
// the inspect limit. gRPC runs its own threads; they only post the answers back to the
// caller's executor, so no io thread ever waits on them.
class containerdInspector final : public engineInspector {
 public:
  containerdInspector(std::string socketPath, std::string ns,
                      std::chrono::milliseconds limit = kInspectLimit);
  ~containerdInspector() override;
  containerdInspector(const containerdInspector&) = delete;
  containerdInspector& operator=(const containerdInspector&) = delete;

  boost::asio::awaitable<common::result<inspectAnswer>> annotation(std::string containerId,
                                                                   std::string key) override;
  const std::string& socketPath() const { return socketPath_; }

  struct client;

 private:
  // The channel and its stubs, made at the first call: a gate that never meets a pod starts
  // none of gRPC's threads.
  client& connected();

  std::string socketPath_;
  std::string ns_;
  std::chrono::milliseconds limit_;
  std::once_flag once_;
  std::unique_ptr<client> client_;
};

// The label containerd's CRI plugin gives each of its containers, and the value that marks a
// pod's sandbox.
inline constexpr std::string_view kCriKindLabel = "io.cri-containerd.kind";
inline constexpr std::string_view kCriSandboxKind = "sandbox";

}  // namespace gate
