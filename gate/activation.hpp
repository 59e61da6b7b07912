// Taking over the listening socket that systemd socket activation passes.
#pragma once
#include <string>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace gate {

// Checks the activation variables (and clears them from the environment), takes over `fd`
// as a Unix-domain stream listener and closes `fd` itself: a close-on-exec duplicate of it,
// listening. On failure the caller puts its own context in front.
common::result<common::uniqueFd> activationListener(int fd);

}  // namespace gate
