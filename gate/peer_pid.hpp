// The process at the other end of an accepted connection, for the lines that turn it away.
#pragma once
#include <sys/types.h>

#include <optional>

namespace gate {

// The pid the kernel recorded for the peer of the connected socket `fd` when it connected;
// none when the socket cannot tell (not a connected Unix socket, or a peer this pid namespace
// cannot see). Lines that refuse or end a connection before attestation name the peer by it,
// in the form the attestation lines use: "peer pid N".
std::optional<pid_t> peerPid(int fd);

}  // namespace gate
