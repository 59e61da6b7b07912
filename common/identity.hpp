// The configuration identity of a container, as both programs read and judge it: the annotation
// that names it, the identity reserved for the host, and which names no container is served under.
#pragma once
#include <string_view>

namespace common {

// The container annotation whose value is the identity its configuration is kept under.
inline constexpr std::string_view kConfigIdKey = "se.zorv.config-id";

// The identity of the host's own tools: never granted to a container.
inline constexpr std::string_view kHostIdentity = "host-cli";

// Why a container may not be served under an identity it claims.
enum class identityRefusal {
  none,
  hostIdentity,  // it is kHostIdentity
  leadingDash,   // it begins with "-": the tools' command lines would read it as an option
};

// Each program words the refusal its own way.
constexpr identityRefusal judgeIdentity(std::string_view identity) {
  if (identity == kHostIdentity) return identityRefusal::hostIdentity;
  if (identity.starts_with('-')) return identityRefusal::leadingDash;
  return identityRefusal::none;
}

}  // namespace common
