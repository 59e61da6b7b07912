// The gate's only contact with the container engines: one annotation of one container, and its
// main process, from the engine that runs it.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "gate/engine.hpp"

namespace gate {

// What the engine says of a container: the annotation asked for (never empty) and its main
// process, 0 when the container is not running or the reply names none. Attestation checks the
// peer against that process. `sandbox` marks a pod's sandbox (pause) container, which runs no
// workload and is never served; its value is left empty.
struct inspectAnswer {
  std::string value;
  std::int64_t statePid = 0;
  bool sandbox = false;
};

class engineInspector {
 public:
  virtual ~engineInspector() = default;
  // containerId is the full 64-character id; messages show its first 12 characters.
  virtual boost::asio::awaitable<common::result<inspectAnswer>> annotation(
      std::string containerId, std::string key) = 0;
};

// The inspectors of the engines the gate knows; attestation asks only the one whose container
// the peer's cgroup names. An engine left without one has its containers' peers fail.
struct engineInspectors {
  std::shared_ptr<engineInspector> docker, podman, containerd;
  engineInspector* of(engine e) const;
};

// Where each engine listens.
inline constexpr std::string_view kDockerSocket = "/var/run/docker.sock";
inline constexpr std::string_view kPodmanSocket = "/run/podman/podman.sock";
inline constexpr std::string_view kContainerdSocket = "/run/containerd/containerd.sock";
// The containerd namespace the CRI plugin keeps the kubelet's pods in.
inline constexpr std::string_view kContainerdNamespace = "k8s.io";

// One limit over the whole exchange with the engine: dial, request, head and body.
inline constexpr std::chrono::milliseconds kInspectLimit{10'000};

// How an engine's reply document holds the annotations, and the messages that name the engine
// (each a prefix, the short id and the cause following it).
struct inspectForm {
  std::string_view holder;        // the member holding Annotations; empty: the top level
  std::string_view failedFor;     // no response: "<failedFor><short id>: <cause>"
  std::string_view returned;      // a status other than 200: "<returned><status> for <short id>"
  std::string_view unreadableFor; // "<unreadableFor><short id>: <cause>"
  std::string_view noun;          // "<noun> <short id> carries no <key> annotation"
  bool statePid = true;           // whether the document carries State.Pid
};
inline constexpr inspectForm kDockerForm{"HostConfig", "engine inspect failed for ",
                                         "engine inspect returned ",
                                         "engine inspect response unreadable for ", "container",
                                         true};
inline constexpr inspectForm kPodmanForm{"Config", "podman inspect failed for ",
                                         "podman inspect returned ",
                                         "podman inspect response unreadable for ",
                                         "podman container", true};
// An OCI runtime spec, as containerd keeps it for a container.
inline constexpr inspectForm kContainerdSpecForm{"", "containerd inspect failed for ",
                                                 "containerd inspect returned ",
                                                 "containerd inspect response unreadable for ",
                                                 "containerd container", false};

// How an engine's HTTP API is asked for a container: GET <pathPrefix><id>/json with this Host,
// and where the reply holds the annotations.
struct httpApi {
  std::string_view pathPrefix;
  std::string_view host;
  const inspectForm* form;
};

// Asks an engine's HTTP API over its Unix socket, one fresh connection per call.
class httpInspector : public engineInspector {
 public:
  boost::asio::awaitable<common::result<inspectAnswer>> annotation(std::string containerId,
                                                                   std::string key) final;
  const std::string& socketPath() const { return socketPath_; }

 protected:
  httpInspector(httpApi api, std::string socketPath, std::chrono::milliseconds limit)
      : api_(api), socketPath_(std::move(socketPath)), limit_(limit) {}

 private:
  httpApi api_;
  std::string socketPath_;
  std::chrono::milliseconds limit_;
};

// Asks a Docker Engine: GET /containers/<id>/json, HostConfig.Annotations and State.Pid.
class dockerInspector final : public httpInspector {
 public:
  explicit dockerInspector(std::string socketPath, std::chrono::milliseconds limit = kInspectLimit)
      : httpInspector({"/containers/", "docker", &kDockerForm}, std::move(socketPath), limit) {}
};

// Asks Podman's API service: GET /v4.0.0/libpod/containers/<id>/json, Config.Annotations and
// State.Pid (the Docker-compatible endpoint of Podman 4.3 leaves the annotations out).
class podmanInspector final : public httpInspector {
 public:
  explicit podmanInspector(std::string socketPath, std::chrono::milliseconds limit = kInspectLimit)
      : httpInspector({"/v4.0.0/libpod/containers/", "podman", &kPodmanForm},
                      std::move(socketPath), limit) {}
};

// The annotation `key` in a reply document (the first JSON value of `body`) and its State.Pid:
// the value, or the error "<unreadableFor>..." / "<noun> ... carries no ... annotation".
common::result<inspectAnswer> annotationFromDocument(std::string_view body,
                                                     std::string_view shortId,
                                                     std::string_view key,
                                                     const inspectForm& form);

// annotationFromDocument of a Docker inspect document.
common::result<inspectAnswer> annotationFromInspect(std::string_view body, std::string_view shortId,
                                                    std::string_view key);

}  // namespace gate
