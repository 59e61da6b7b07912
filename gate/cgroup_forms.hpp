// The cgroup paths by which each engine names its containers, found in a process's cgroup file.
#pragma once
#include <string_view>

#include "gate/engine.hpp"

namespace gate {

// The container a cgroup file names: the engine whose form matched and the 64-character id,
// a view into the file's text; an empty id when the file names no container.
struct containerMatch {
  engine kind = engine::docker;
  std::string_view id;
};

// Docker's forms come first, exactly as the container pattern finds them (its leftmost match
// anywhere in the text). Only a file without one is searched for the others, path segment by
// path segment in file order, the first whole segment in one of these forms deciding:
//   Podman:     libpod-<id>.scope (systemd manager), libpod-<id> (cgroupfs, under
//               /libpod_parent by default); conmon's libpod-conmon-<id>.scope is no container.
//   containerd: cri-containerd-<id>.scope (systemd driver); <id> right below
//               kubepods/<qos>/pod<uid> or, for guaranteed pods, kubepods/pod<uid> (cgroupfs
//               driver), wherever the kubelet's cgroup root puts kubepods.
containerMatch findContainer(std::string_view text);

// The leftmost match of "docker[-/]([0-9a-f]{64})" in the whole text: its capture group, or
// empty.
std::string_view findContainerId(std::string_view text);

}  // namespace gate
