// Taking over the listening socket that systemd socket activation passes.
#pragma once
#include <string>

#include "common/fd.hpp"

namespace gate {

struct ActivatedListener {
  common::UniqueFd fd;  // a close-on-exec duplicate of the passed descriptor, listening
  std::string error;    // non-empty on failure; the caller puts its own context in front
};

// Checks the activation variables (and clears them from the environment), takes over `fd`
// as a Unix-domain stream listener and closes `fd` itself.
ActivatedListener activationListener(int fd);

}  // namespace gate
