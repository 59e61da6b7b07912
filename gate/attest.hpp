// Who is at the other end of a connection, from facts the peer cannot choose.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "gate/cgroup_forms.hpp"
#include "gate/connection.hpp"
#include "gate/engine.hpp"
#include "gate/inspector.hpp"

namespace gate {

// An admitted peer: the identity it is served under and the container it was proven to be in.
struct admission {
  std::string identity;
  std::string containerId;
};
// Why a peer was not admitted, and the class of that: "failed" or "refused".
struct attestFailure {
  std::string message;
  std::string failureClass;
};
using attestResult = common::result<admission, attestFailure>;

// How a peer is judged; the gate keeps the defaults. Both judgements pin the peer with a pidfd
// across the cgroup read, so a pid reused by another process meanwhile cannot be judged in the
// peer's place: only the benchmark that weighs the pin turns it off. The hook runs between the
// cgroup read and the check that the pinned peer still lives, where tests end the peer.
struct attestOptions {
  attestOptions() = default;  // not an aggregate: see streamLimits
  bool pinPeer = true;
  std::function<void(pid_t)> afterCgroupRead;
};

// Admits consumers on the gate socket (annotation key common::kConfigIdKey), asking the one
// engine whose container the peer's cgroup names.
boost::asio::awaitable<attestResult> attest(connection& conn, const engineInspectors& inspectors,
                                            std::string_view key, attestOptions options = {});

// Admits host tools on the internal leg: root, outside any container.
common::status authorizeInternalPeer(connection& conn);
common::status authorizeInternalPeer(connection& conn, const attestOptions& options);

// The kernel's credentials of the peer as it connected.
struct peerCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};
common::result<peerCredentials> peerCred(connection& conn);

// Where the cgroup file of a process puts it: `id` is the 64-character container id, empty for
// a host process, and `kind` the engine whose form named it. `cgroup` is the line that named
// it, cut after the path segment holding the id ("13:name=systemd:/system.slice/docker-<id>.scope"):
// the container's own cgroup as the process's file shows it.
struct containerPlace {
  std::string id;
  std::string cgroup;
  engine kind = engine::docker;
  bool inContainer() const { return !id.empty(); }
};
common::result<containerPlace> containerOf(pid_t pid);

// The container cgroup of the match `id` (a view into `text`), as containerPlace::cgroup.
std::string containerCgroup(std::string_view text, std::string_view id);

// True when the cgroup file `text` puts its process in `cgroup` (a containerPlace::cgroup)
// or below it, on the same hierarchy.
bool withinCgroup(std::string_view text, std::string_view cgroup);

// Whether a peer with these credentials, in this container of `kind` (empty: none), may use
// the internal leg.
common::status judgeHostPeer(const peerCredentials& cred, std::string_view containerId,
                             engine kind = engine::docker);

}  // namespace gate
