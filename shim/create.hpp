// The create step: injecting the resolved configuration into a bundle's config.json.
#pragma once
#include "shim/args.hpp"

namespace shim {

// Injects the resolved configuration of the bundle's identity into its config.json: the
// bundle runc creates the container from, the working directory when none is named. For a
// create runc carries out; returns when there is nothing to do or the bundle has been
// rewritten; every failure is fatal.
void handleCreate(const argList& args);

}  // namespace shim
