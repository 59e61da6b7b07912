// Finding the container a cgroup file names, by the path forms of Docker, Podman and containerd.
#include "gate/cgroup_forms.hpp"

#include <array>
#include <cstddef>

namespace gate {

namespace {

constexpr std::array<bool, 256> makeLowerHex() {
  std::array<bool, 256> t{};
  for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = true;
  for (char c = 'a'; c <= 'f'; ++c) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kLowerHex = makeLowerHex();
constexpr std::string_view kDocker = "docker";
constexpr std::size_t kIdLength = 64;

bool isId(std::string_view s) {
  if (s.size() != kIdLength) return false;
  for (char c : s)
    if (!kLowerHex[static_cast<unsigned char>(c)]) return false;
  return true;
}

// "prefix<id>suffix" exactly: the id, or empty.
std::string_view idBetween(std::string_view segment, std::string_view prefix,
                           std::string_view suffix) {
  if (segment.size() != prefix.size() + kIdLength + suffix.size() || !segment.starts_with(prefix) ||
      !segment.ends_with(suffix))
    return {};
  std::string_view id = segment.substr(prefix.size(), kIdLength);
  return isId(id) ? id : std::string_view{};
}

// The kubelet names a pod's cgroup "pod" and the pod's UID: a UUID, or a hash for static pods.
bool isPodSegment(std::string_view s) {
  if (s.size() <= 3 || !s.starts_with("pod")) return false;
  for (char c : s.substr(3))
    if (!kLowerHex[static_cast<unsigned char>(c)] && c != '-') return false;
  return true;
}

bool isQosSegment(std::string_view s) { return s == "besteffort" || s == "burstable"; }

// The cgroupfs driver's container segment: the id right below kubepods/<qos>/pod<uid> or
// kubepods/pod<uid>. `before` holds the segments in front of it, nearest last.
bool belowKubePod(const std::array<std::string_view, 3>& before) {
  if (!isPodSegment(before[2])) return false;
  if (before[1] == "kubepods") return true;
  return isQosSegment(before[1]) && before[0] == "kubepods";
}

// The first segment of one cgroup path (the text after "hierarchy-id:controllers:") in
// Podman's or containerd's forms.
containerMatch matchPath(std::string_view path) {
  std::array<std::string_view, 3> before{};
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (segment.empty()) continue;
    if (auto id = idBetween(segment, "libpod-", ".scope"); !id.empty())
      return {engine::podman, id};
    if (auto id = idBetween(segment, "libpod-", ""); !id.empty()) return {engine::podman, id};
    if (auto id = idBetween(segment, "cri-containerd-", ".scope"); !id.empty())
      return {engine::containerd, id};
    if (isId(segment) && belowKubePod(before)) return {engine::containerd, segment};
    before = {before[1], before[2], segment};
  }
  return {};
}

}  // namespace

std::string_view findContainerId(std::string_view text) {
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(kDocker, from);
    if (at == std::string_view::npos) return {};
    std::size_t id = at + kDocker.size() + 1;
    if (id + kIdLength <= text.size() && (text[id - 1] == '-' || text[id - 1] == '/')) {
      std::size_t i = 0;
      while (i < kIdLength && kLowerHex[static_cast<unsigned char>(text[id + i])]) ++i;
      if (i == kIdLength) return text.substr(id, kIdLength);
    }
    from = at + 1;
  }
}

containerMatch findContainer(std::string_view text) {
  if (std::string_view id = findContainerId(text); !id.empty()) return {engine::docker, id};
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::size_t c1 = line.find(':');
    std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    if (containerMatch m = matchPath(line.substr(c2 + 1)); !m.id.empty()) return m;
  }
  return {};
}

}  // namespace gate
