// The create step: the bundle's identity resolved and its config.json rewritten in place.
#include "shim/create.hpp"

#include "common/identity.hpp"
#include "common/json.hpp"
#include "common/log_quote.hpp"
#include "shim/document.hpp"
#include "shim/fatal.hpp"
#include "shim/resolver.hpp"

namespace shim {

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ',';
    s += names[i];
  }
  return s;
}

}  // namespace

void handleCreate(const argList& args) {
  // runc reads config.json from its working directory when no bundle is named.
  const std::string named = argValue(args, "--bundle");
  const std::string specPath =
      joinPath(named.empty() ? std::string_view(".") : std::string_view(named), "config.json");

  auto read = readJSON(specPath);
  if (!read) fatal(args, "zorv-oci-shim: cannot read bundle spec: " + read.error());
  document& spec = *read;

  auto notes = annotations(spec);
  if (!notes) fatal(args, "zorv-oci-shim: bundle spec " + notes.error());
  auto identity = annotationValue(*notes, common::kConfigIdKey);
  if (!identity) fatal(args, "zorv-oci-shim: bundle spec " + identity.error());
  if (identity->empty()) return;
  // The gate refuses the host's identity to every container; handing its values to one here
  // would undo that.
  switch (common::judgeIdentity(*identity)) {
    case common::identityRefusal::none: break;
    case common::identityRefusal::hostIdentity:
      fatal(args, "zorv-oci-shim: bundle spec claims the " + std::string(common::kHostIdentity) +
                      " identity, which is never granted to a container");
    case common::identityRefusal::leadingDash:
      fatal(args, "zorv-oci-shim: bundle spec identity " + common::logQuote(*identity) +
                      " begins with \"-\", which the configuration tool would take for an option");
  }

  auto values = resolve(*identity);
  if (!values)
    fatal(args, "zorv-oci-shim: cannot resolve this container's configuration: " + values.error());

  auto process = spec.object.find("process");
  if (process == spec.object.end() || !process->second.isObject())
    fatal(args, "zorv-oci-shim: bundle spec has no process object");
  objectMap& processObject = process->second.object;

  auto env = specEnv(processObject);
  if (!env) fatal(args, "zorv-oci-shim: bundle spec process " + env.error());
  std::vector<std::string> injected = mergeEnv(*env, *values);
  if (*env) storeEnv(processObject, **env);

  // The annotations member is known to be an object or absent here.
  document& notesObject = spec.object["annotations"];
  if (!notesObject.isObject()) notesObject = document::makeObject({});
  notesObject.object.insert_or_assign(kInjectedKeys, document::makeString(joined(injected)));

  if (auto err = writeJSONAtomic(specPath, spec); err.failed())
    fatal(args, "zorv-oci-shim: cannot write bundle spec: " + err.error());
}

}  // namespace shim
