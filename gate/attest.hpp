// Who is at the other end of a connection, from facts the peer cannot choose.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gate/connection.hpp"
#include "gate/inspector.hpp"

namespace gate {

struct AttestResult {
  std::string identity;      // set on success
  std::string failureClass;  // "failed" or "refused" on failure
  std::string error;         // the message on failure
  std::string containerId;   // set on success: the container the peer was proven to be in
};

// How a peer is judged; the gate keeps the defaults. Both judgements pin the peer with a pidfd
// across the cgroup read, so a pid reused by another process meanwhile cannot be judged in the
// peer's place: only the benchmark that weighs the pin turns it off. The hook runs between the
// cgroup read and the check that the pinned peer still lives, where tests end the peer.
struct attestOptions {
  bool pinPeer = true;
  std::function<void(pid_t)> afterCgroupRead;
};

// Admits consumers on the gate socket (annotation key "se.zorv.config-id").
boost::asio::awaitable<AttestResult> attest(Connection& conn, engineInspector& inspector,
                                            std::string_view key, attestOptions options = {});

// Admits host tools on the internal leg: root, outside any container. Empty when admitted.
std::string authorizeInternalPeer(Connection& conn);
std::string authorizeInternalPeer(Connection& conn, const attestOptions& options);

// The kernel's credentials of the peer as it connected.
struct peerCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};
struct PeerCredResult {
  peerCredentials cred;
  std::string error;
};
PeerCredResult peerCred(Connection& conn);

// The 64-character container id in the cgroup file of `pid`; empty id and error for a host
// process. `cgroup` is the line that named it, cut after the path segment holding the id
// ("13:name=systemd:/system.slice/docker-<id>.scope"): the container's own cgroup as the
// peer's file shows it.
struct ContainerResult {
  std::string id;
  std::string error;
  std::string cgroup;
};
ContainerResult containerOf(pid_t pid);

// The container cgroup of the match `id` (a view into `text`), as ContainerResult::cgroup.
std::string containerCgroup(std::string_view text, std::string_view id);

// True when the cgroup file `text` puts its process in `cgroup` (a ContainerResult::cgroup)
// or below it, on the same hierarchy.
bool withinCgroup(std::string_view text, std::string_view cgroup);

// Empty when a peer with these credentials, in this container (empty: none), may use the
// internal leg.
std::string judgeHostPeer(const peerCredentials& cred, std::string_view containerId);

// The leftmost match of "docker[-/]([0-9a-f]{64})" in the whole text: its capture group, or
// empty.
std::string_view findContainerId(std::string_view text);

}  // namespace gate
