// The host's configuration tools as both programs call them: where they are, the schema
// directory they are pointed at, and the arguments each call passes after the program name.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace common {

inline constexpr std::string_view kResolveTool = "/usr/bin/zorv-config-resolve";
inline constexpr std::string_view kSetTool = "/usr/bin/zorv-config-set";
inline constexpr std::string_view kSchemaDir = "/opt/zorv-sdk/schema/modules";

// The shim's create: `resolve --schema-dir DIR IDENTITY`, stdin empty; stdout one JSON object of
// strings, and any failure stops the create.
inline std::vector<std::string> resolveArgs(std::string_view identity) {
  return {"--schema-dir", std::string(kSchemaDir), std::string(identity)};
}

// The gate's get: `resolve --schema-dir DIR --fields-stdin IDENTITY`, the request's fields on
// stdin; stdout empty or one JSON value. Exit status kGetRefused declines the request.
inline std::vector<std::string> getArgs(std::string_view identity) {
  return {"--schema-dir", std::string(kSchemaDir), "--fields-stdin", std::string(identity)};
}
inline constexpr int kGetRefused = 6;

// The gate's set: `set --identity IDENTITY --stdin-json --schema-dir DIR`, the request's fields
// on stdin. Exit status kSetRefused declines the request.
inline std::vector<std::string> setArgs(std::string_view identity) {
  return {"--identity", std::string(identity), "--stdin-json", "--schema-dir",
          std::string(kSchemaDir)};
}
inline constexpr int kSetRefused = 1;

}  // namespace common
