// memoryCgroup: a private memory cgroup with a limit, so that a process that grows past it is
// killed by the kernel at once instead of slowing the machine down.
//
//   kit::memoryCgroup cg(1ull << 30);     // below this process's own memory cgroup
//   if (cg.usable()) cg.add(rig.gate.pid());
//   ... cg.oomKills() ...                 // removed at the end, whatever is left in it killed
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kit {

class memoryCgroup {
 public:
  // Made below this process's cgroup of the memory controller (cgroup v1 or v2). Where no
  // such cgroup can be made, usable() is false and add() does nothing.
  explicit memoryCgroup(std::size_t limitBytes);
  ~memoryCgroup();  // SIGKILL to every process still in it, then removed
  memoryCgroup(const memoryCgroup&) = delete;
  memoryCgroup& operator=(const memoryCgroup&) = delete;

  bool usable() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  // Moves the process in; its children start in it too.
  bool add(pid_t pid);
  // Processes the kernel killed in it for want of memory.
  long oomKills() const;

 private:
  std::string dir_;
  bool v2_ = false;
};

// Peak resident memory of a process in KiB (VmHWM), -1 when it cannot be read.
long peakResidentKib(pid_t pid);
// Sets the peak back to the present resident memory (clear_refs), so that peakResidentKib
// tells the peak of what follows; false when that cannot be done.
bool resetPeakResident(pid_t pid);

}  // namespace kit
