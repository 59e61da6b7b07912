// The exec step: the container's injected environment replayed into the process spec.
#include "shim/exec.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/json.hpp"
#include "common/io.hpp"
#include "common/os_error.hpp"
#include "shim/child.hpp"
#include "shim/fatal.hpp"
#include "shim/runtime.hpp"

namespace shim {

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

common::result<envValues> replayEnv(const document& bundleSpec, std::string_view injectedKeys) {
  auto process = bundleSpec.object.find("process");
  if (process == bundleSpec.object.end() || !process->second.isObject())
    return common::failure{"bundle spec has no process object"};
  auto env = specEnv(process->second.object);
  if (!env) return common::failure{"bundle spec process " + env.error()};

  std::vector<std::string_view> wanted;
  for (std::size_t start = 0;;) {
    auto comma = injectedKeys.find(',', start);
    wanted.push_back(injectedKeys.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  envValues values;
  if (*env) {
    for (const std::string& entry : **env) {
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string_view name = std::string_view(entry).substr(0, eq);
      if (std::find(wanted.begin(), wanted.end(), name) != wanted.end())
        values.insert_or_assign(std::string(name), entry.substr(eq + 1));
    }
  }
  if (values.empty())
    return common::failure{"exec: the container's injected environment is absent from its bundle spec"};
  return values;
}

common::result<std::optional<envValues>> execValues(const document& bundleSpec) {
  auto notes = annotations(bundleSpec);
  if (!notes) return common::failure{"bundle spec " + notes.error()};
  auto keys = annotationValue(*notes, kInjectedKeys);
  if (!keys) return common::failure{"bundle spec " + keys.error()};
  if (keys->empty()) return std::optional<envValues>();
  auto values = replayEnv(bundleSpec, *keys);
  if (!values) return common::failure{values.error()};
  return std::optional<envValues>(std::move(*values));
}

common::result<std::string> stateBundle(std::string_view stateOutput) {
  namespace json = common::json;
  constexpr const char* kBadState = "runtime state output is not valid JSON";
  json::scanned state;
  if (json::scan(stateOutput, state).failed()) return common::failure{kBadState};
  if (state.kind != json::valueKind::object && state.kind != json::valueKind::null) return common::failure{kBadState};
  std::string bundle;
  if (const json::memberRef* m = json::findFolded(state, "bundle")) {
    if (m->kind == json::valueKind::string)
      bundle = json::decodeString(m->raw);
    else if (m->kind != json::valueKind::null)
      return common::failure{kBadState};
  }
  if (bundle.empty()) return common::failure{"runtime state carries no bundle path"};
  return bundle;
}

common::result<std::string> bundleOf(const argList& args, const std::string& containerId) {
  std::vector<std::string> argv{kRuntimePath};
  // Passed even when empty: runc then keeps its state in its working directory, for the exec
  // as for this lookup.
  if (std::optional<std::string> root = givenValue(args, "--root")) {
    argv.emplace_back("--root");
    argv.push_back(std::move(*root));
  }
  argv.emplace_back("state");
  argv.push_back(containerId);

  programResult run = runProgram(kRuntimePath, argv, runOptions{});
  if (run.error) {
    if (run.error->ended() && !run.err.empty())
      return common::failure{run.error->text + ": " + std::string(trimSpace(run.err))};
    if (run.error->end == common::childEnd::outputCapped)
      return common::failure{"runtime state " + run.error->text};
    return common::failure{run.error->text};
  }
  return stateBundle(run.out);
}

common::result<std::string> writeScratch(const std::string& directory, const document& doc) {
  std::string text = serializeDocument(doc);
  // Inheritable on purpose: runc reads the spec through this descriptor after the exec.
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (fd < 0) return common::failure{common::errnoText(errno)};
  if (int err = common::writeAll(fd, text)) {
    ::close(fd);
    return common::failure{common::errnoText(err)};
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

void handleExec(argList& args) {
  const std::string processPath = argValue(args, "--process");
  if (processPath.empty()) return;

  // runc takes exec's first operand for the container; what follows is the command of a
  // process that --process replaces. One that begins with "-" would be read as an option of
  // the state command.
  const std::string container = containerId(args);
  if (container.starts_with('-'))
    fatal(args, "zorv-oci-shim: exec: the last argument is not a container id");

  auto bundle = bundleOf(args, container);
  if (!bundle)
    fatal(args, "zorv-oci-shim: exec: cannot locate the container's bundle: " + bundle.error());

  auto bundleSpec = readJSON(joinPath(*bundle, "config.json"));
  if (!bundleSpec) fatal(args, "zorv-oci-shim: exec: cannot read bundle spec: " + bundleSpec.error());

  auto values = execValues(*bundleSpec);
  if (!values) fatal(args, "zorv-oci-shim: " + values.error());
  if (!*values) return;

  auto processSpec = readJSON(processPath);
  if (!processSpec) fatal(args, "zorv-oci-shim: cannot read exec process spec: " + processSpec.error());

  auto env = specEnv(processSpec->object);
  if (!env) fatal(args, "zorv-oci-shim: exec process spec " + env.error());
  mergeEnv(*env, **values);
  storeEnv(processSpec->object, env->value_or(envList{}));

  auto staged = writeScratch("/run", *processSpec);
  if (!staged) fatal(args, "zorv-oci-shim: cannot stage exec spec: " + staged.error());

  replaceArgValue(args, "--process", *staged);
}

}  // namespace shim
