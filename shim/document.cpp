// Reading, editing and writing the runtime's JSON documents and their environment lists.
#include "shim/document.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.hpp"
#include "common/io.hpp"
#include "common/os_error.hpp"

namespace shim {

namespace json = common::json;

common::result<document> readJSON(const std::string& path) {
  auto content = common::readAll(path);
  if (!content) return content.fault();
  document doc;
  if (json::parse(*content, doc).failed() || !(doc.isObject() || doc.isNull()))
    return common::failure{path + " is not valid JSON"};
  if (doc.isNull()) doc = document::makeObject({});
  return doc;
}

std::string serializeDocument(const document& doc) { return json::serialize(doc); }

namespace {

constexpr std::string_view kTmpMark = ".zorv-shim.";

std::pair<std::string, std::string> splitDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Removes temporary files that shims killed in the middle of a rewrite left beside `base`.
// Each writer holds a lock on its file until the file has been renamed into place, so a file
// whose lock can be had belongs to nobody. Only regular files are ever opened, without
// following links and without waiting.
void removeLeftovers(const std::string& dir, const std::string& base) {
  common::uniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return;
  DIR* d = ::fdopendir(::dup(dirFd.get()));
  if (!d) return;
  const std::string prefix = base + std::string(kTmpMark);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(prefix) && allDigits(name.substr(prefix.size())))
      names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    struct stat seen {};
    if (::fstatat(dirFd.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(seen.st_mode))
      continue;
    common::uniqueFd fd(
        ::openat(dirFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != seen.st_ino ||
        opened.st_dev != seen.st_dev || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
      continue;
    // Still under that name: its writer may have renamed it into place before letting go.
    struct stat now {};
    if (::fstatat(dirFd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_ino == opened.st_ino && now.st_dev == opened.st_dev)
      ::unlinkat(dirFd.get(), name.c_str(), 0);
  }
}

}  // namespace

common::status writeJSONAtomic(const std::string& path, const document& doc) {
  std::string text = serializeDocument(doc);
  struct stat old {};
  const bool haveOld = ::stat(path.c_str(), &old) == 0;
  const auto [dir, base] = splitDir(path);
  // A name of this process's own, created new: nothing planted at it, and no other writer's
  // file, can be written through or renamed away.
  const std::string tmp = path + std::string(kTmpMark) + std::to_string(::getpid());
  // Our own name may be a leftover too, from an earlier process with this id.
  removeLeftovers(dir, base);

  common::uniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return common::failure{common::fileError("open", tmp, errno)};
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    // Another shim's clean-up may have taken it for a leftover before the lock was ours.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) break;
    if (attempt == 3) return common::failure{common::fileError("open", tmp, ENOENT)};
  }
  auto failed = [&](const char* op, int err) {
    ::unlink(tmp.c_str());
    return common::failure{common::fileError(op, tmp, err)};
  };
  if (int err = common::writeAll(fd.get(), text)) return failed("write", err);
  if (haveOld) {
    struct stat now {};
    if (::fstat(fd.get(), &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
      return failed("chown", errno);
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return failed("chmod", errno);
  }
  // The lock stays with this second descriptor until the file is in place.
  common::uniqueFd held(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!held) return failed("open", errno);
  if (::close(fd.release()) != 0) return failed("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return common::failure{common::renameError(tmp, path, err)};
  }
  return {};
}

common::result<const objectMap*> annotations(const document& doc) {
  auto it = doc.object.find("annotations");
  if (it == doc.object.end()) return static_cast<const objectMap*>(nullptr);
  if (!it->second.isObject()) return common::failure{"annotations is not an object"};
  return &it->second.object;
}

common::result<std::string> annotationValue(const objectMap* annotations, std::string_view key) {
  if (!annotations) return std::string();
  auto it = annotations->find(key);
  if (it == annotations->end()) return std::string();
  if (!it->second.isString()) return common::failure{"annotation is not a string"};
  return it->second.text;
}

common::result<std::optional<envList>> specEnv(const objectMap& object) {
  auto it = object.find("env");
  if (it == object.end()) return std::optional<envList>();
  if (!it->second.isArray()) return common::failure{"env is not an array"};
  envList env;
  env.reserve(it->second.array.size());
  for (const json::value& v : it->second.array) {
    if (!v.isString()) return common::failure{"env is not an array of strings"};
    env.push_back(v.text);
  }
  return std::optional<envList>(std::move(env));
}

std::vector<std::string> mergeEnv(std::optional<envList>& env, const envValues& values) {
  std::map<std::string_view, std::size_t> last;
  if (env) {
    for (std::size_t i = 0; i < env->size(); ++i) {
      std::string_view e = (*env)[i];
      auto eq = e.find('=');
      if (eq != std::string_view::npos) last[e.substr(0, eq)] = i;
    }
  }
  // Entries are formed first: appending may move the strings `last` looks into.
  std::vector<std::pair<std::optional<std::size_t>, std::string>> edits;
  std::vector<std::string> names;
  edits.reserve(values.size());
  names.reserve(values.size());
  for (const auto& [name, value] : values) {
    auto it = last.find(name);
    edits.emplace_back(it == last.end() ? std::nullopt : std::optional(it->second),
                       name + "=" + value);
    names.push_back(name);
  }
  for (auto& [at, entry] : edits) {
    if (!env) env.emplace();
    if (at)
      (*env)[*at] = std::move(entry);
    else
      env->push_back(std::move(entry));
  }
  return names;
}

void storeEnv(objectMap& object, const envList& env) {
  json::valueList a;
  a.reserve(env.size());
  for (const std::string& e : env) a.push_back(json::value::makeString(e));
  object.insert_or_assign("env", json::value::makeArray(std::move(a)));
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view p = path.substr(i, j - i);
    i = j;
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(p);
      continue;
    }
    parts.push_back(p);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  std::string s(dir);
  s += '/';
  s += name;
  return cleanPath(s);
}

}  // namespace shim
