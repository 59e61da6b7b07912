// The container engines the gate attests peers against, and how its messages name each.
#pragma once
#include <string_view>

namespace gate {

// Which engine runs a container, as the form of its cgroup tells.
enum class engine { docker, podman, containerd };

// The engine's name in log lines: "Docker", "Podman", "containerd".
std::string_view engineName(engine e);

// How messages name a container of the engine, before its short id. Docker's containers are
// plain "container", as they always were; the others carry the engine's name.
std::string_view containerNoun(engine e);

}  // namespace gate
