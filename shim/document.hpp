// The runtime's JSON documents (bundle spec, exec process spec) and their environment lists.
// Only env and annotations are ever edited; every other member is carried through with its
// number text intact.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace shim {

// The annotation in which create records the environment names it injected, for exec to replay.
inline constexpr const char* kInjectedKeys = "se.zorv.injected-keys";

// Always an object at the top.
using document = common::json::value;
using objectMap = common::json::objectMap;
using envList = std::vector<std::string>;
// Variable name to value, names in ascending byte order.
using envValues = std::map<std::string, std::string>;

common::result<document> readJSON(const std::string& path);

// Compact, members sorted at every depth, no newline at the end.
std::string serializeDocument(const document& doc);

// Writes through PATH.zorv-shim.PID, a new file of this process's own, and renames it over
// `path`, so readers never see half a file; the new file keeps the old one's mode and owner.
common::status writeJSONAtomic(const std::string& path, const document& doc);

// nullptr when the document has no annotations member.
common::result<const objectMap*> annotations(const document& doc);

// Empty when there are no annotations or the key is absent.
common::result<std::string> annotationValue(const objectMap* annotations, std::string_view key);

// nullopt when the object has no env member; an empty array is an empty list.
common::result<std::optional<envList>> specEnv(const objectMap& object);

// Each value replaces the last entry of its name, or is appended; creates the list when it
// is absent and something is appended. Returns the names in ascending byte order.
std::vector<std::string> mergeEnv(std::optional<envList>& env, const envValues& values);

// Stores `env` as the env member of `object`.
void storeEnv(objectMap& object, const envList& env);

// Lexical cleaning: repeated separators, "." and resolvable ".." removed; "" becomes ".".
std::string cleanPath(std::string_view path);

// `dir` joined with `name`, cleaned.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace shim
