// zorv-oci-shim: stands in for runc, edits what create and exec hand it, then becomes runc.
#include "shim/args.hpp"
#include "shim/create.hpp"
#include "shim/exec.hpp"
#include "shim/fatal.hpp"
#include "shim/runtime.hpp"

int main(int argc, char** argv) {
  shim::argList args;
  if (argc > 1) args.assign(argv + 1, argv + argc);

  // Empty for a line runc refuses: it reaches runc untouched, and runc prints its refusal.
  std::string_view command = shim::findSubcommand(args);
  if (command == "run")
    shim::fatal(args,
                "zorv-oci-shim: `runc run` is not supported by the ZORV runtime; use create + "
                "start");
  if (command == "create")
    shim::handleCreate(args);
  else if (command == "exec")
    shim::handleExec(args);
  shim::execRuntime(args);
}
