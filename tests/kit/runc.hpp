// The surroundings of real runc: busybox rootfs, OCI bundles, the host runc, leftover cgroups.
// Real runc's surroundings for end-to-end tests and the shim benchmarks: a busybox rootfs, OCI
// bundles, the host's runc, the cgroups containers leave, and the processes an engine left.
// Everything here expects to run as root inside tests/kit/bin/nsrun.
#pragma once
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tests/kit/io.hpp"
#include "tests/kit/launch.hpp"

namespace kit {

// Processes other than this one whose command line names `dir`: what an engine started for a
// test's own directory (its containerd, the task shims it left behind), and nothing else.
std::vector<pid_t> processesNaming(const std::string& dir);
// Kills them all and waits a few seconds for them to be gone.
void killProcessesNaming(const std::string& dir);

// Detaches every mount of this namespace whose target begins with `prefix`, the latest first:
// an engine's mounts below a test's directory, before the directory is removed.
void detachMountsUnder(const std::string& prefix);

// A rootfs holding Debian's static busybox with every applet linked in /bin.
void makeBusyboxRootfs(const std::string& dir);

struct bundleOptions {
  // Bounded, so that a container a crashed run could not delete still ends on its own.
  std::vector<std::string> args{"sh", "-c", "exec sleep 300"};
  std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  std::map<std::string, std::string> annotations;
  std::string rootfs = "rootfs";  // relative to the bundle or absolute
  std::string cgroupsPath;        // empty: runc's default
  std::size_t padEnv = 0;         // extra filler entries to reach a realistic size
};
// Writes DIR/config.json from `runc spec`, edited: the options above, no terminal, read-only root.
void makeBundle(const std::string& dir, const bundleOptions& options);

// Every cgroup hierarchy mounted under /sys/fs/cgroup (v1 controllers and the unified one).
std::vector<std::string> cgroupHierarchies();
// Removes REL (a path under the hierarchies' roots) and everything below it in every
// hierarchy, deepest first; cgroups still holding processes are left and reported.
std::vector<std::string> removeCgroupTree(const std::string& rel);

// "/usr/bin/runc" as the host installs it, resolved (the overlay may replace the link).
std::string realRunc();

}  // namespace kit
