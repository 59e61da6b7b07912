// The exec step: replaying the injected environment into an exec's process spec.
#pragma once
#include <optional>
#include <string>

#include "shim/args.hpp"
#include "shim/document.hpp"
#include "common/result.hpp"

namespace shim {

// Replays the container's injected environment into the exec process spec: stages the
// edited spec and points --process at it. For an exec runc carries out; every failure is
// fatal.
void handleExec(argList& args);

// The values to replay, or nullopt when the bundle records no injected names.
common::result<std::optional<envValues>> execValues(const document& bundleSpec);

common::result<envValues> replayEnv(const document& bundleSpec, std::string_view injectedKeys);

// The container's bundle directory, as runc's state command reports it under the same root.
common::result<std::string> bundleOf(const argList& args, const std::string& containerId);

// The bundle directory from the state command's standard output.
common::result<std::string> stateBundle(std::string_view stateOutput);

// Stages `doc` in an unnamed file in `directory`; the descriptor is left open and inheritable
// so that runc can open the returned /proc/self/fd path after the hand-over.
common::result<std::string> writeScratch(const std::string& directory, const document& doc);

}  // namespace shim
