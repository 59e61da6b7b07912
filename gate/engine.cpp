// Names of the container engines in the gate's messages.
#include "gate/engine.hpp"

namespace gate {

std::string_view engineName(engine e) {
  switch (e) {
    case engine::docker: return "Docker";
    case engine::podman: return "Podman";
    case engine::containerd: return "containerd";
  }
  return "engine";
}

std::string_view containerNoun(engine e) {
  switch (e) {
    case engine::docker: return "container";
    case engine::podman: return "podman container";
    case engine::containerd: return "containerd container";
  }
  return "container";
}

}  // namespace gate
