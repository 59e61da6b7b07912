// Starting and tearing down a private containerd for one end-to-end test.
#include "tests/kit/containerd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace kit {
namespace {

std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  for (std::string l; std::getline(s, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// Stores CONTENT as a blob of the layout under DIR and returns its digest and size.
std::pair<std::string, std::size_t> addBlob(const std::string& dir, const std::string& content) {
  std::string scratch = dir + "/blob.tmp";
  writeFile(scratch, content);
  auto sum = run({"/usr/bin/sha256sum", scratch});
  if (!sum.ok() || sum.out.size() < 64) throw std::runtime_error("sha256sum: " + sum.describe());
  std::string hex = sum.out.substr(0, 64);
  if (::rename(scratch.c_str(), (dir + "/blobs/sha256/" + hex).c_str()) != 0) {
    throw std::runtime_error("rename blob " + hex);
  }
  return {"sha256:" + hex, content.size()};
}

}  // namespace

std::string containerdRig::log() const { return dir_.empty() ? "" : readFile(dir_ + "/containerd.log"); }

std::string containerdRig::bundleOf(const std::string& id) const {
  return dir_ + "/state/io.containerd.runtime.v2.task/" + ns_ + "/" + id;
}

std::string containerdRig::start(const std::string& dir, std::chrono::milliseconds timeout, const criSetup* cri) {
  if (!exists("/usr/bin/containerd") || !exists("/usr/bin/ctr") ||
      !exists("/usr/bin/containerd-shim-runc-v2")) {
    return "containerd not installed (/usr/bin/containerd, /usr/bin/ctr, /usr/bin/containerd-shim-runc-v2)";
  }
  dir_ = dir;
  ns_ = "zorv-e2e-" + randomHex(8);
  socket_ = dir + "/containerd.sock";
  for (const char* sub : {"", "/root", "/state", "/tmp", "/opt"}) ::mkdir((dir + sub).c_str(), 0700);
  // The opt plugin would make /opt/containerd on the host (its default), outside every
  // namespace of ours.
  std::string cfg = "version = 2\n"
                    "root = " + quotedString(dir + "/root") + "\n"
                    "state = " + quotedString(dir + "/state") + "\n"
                    + (cri ? "" : "disabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n") +
                    "[grpc]\n  address = " + quotedString(socket_) + "\n"
                    "[ttrpc]\n  address = " + quotedString(socket_ + ".ttrpc") + "\n"
                    "[debug]\n  address = " + quotedString(dir + "/debug.sock") + "\n"
                    "[metrics]\n  address = \"\"\n"
                    "[plugins.\"io.containerd.internal.v1.opt\"]\n  path = " + quotedString(dir + "/opt") + "\n";
  if (cri) {
    // Naming one runtime drops the default entry, which the plugin needs to load at all. This
    // machine refuses to lower oom_score_adj, which a sandbox asks for unless restricted. The
    // stream server (exec with a terminal) listens on loopback only.
    const std::string p = "[plugins.\"io.containerd.grpc.v1.cri\"";
    cfg += p + "]\n  sandbox_image = " + quotedString(cri->sandboxImage) +
           "\n  stream_server_address = \"127.0.0.1\"\n  restrict_oom_score_adj = true\n" +
           p + ".cni]\n  bin_dir = " + quotedString(dir + "/cni/bin") + "\n  conf_dir = " +
           quotedString(dir + "/cni/conf") + "\n" +
           p + ".containerd.runtimes.runc]\n  runtime_type = \"io.containerd.runc.v2\"\n" +
           p + ".containerd.runtimes.zorv]\n  runtime_type = \"io.containerd.runc.v2\"\n"
               "  pod_annotations = [\"se.zorv.config-id\"]\n" +
           p + ".containerd.runtimes.zorv.options]\n  BinaryName = " + quotedString(cri->runtimeBinary) + "\n";
  }
  writeFile(dir + "/config.toml", cfg, 0600);
  // TMPDIR reaches the task shims, which stage exec process specs there.
  return startDaemon(
      pid_, {"/usr/bin/containerd", "--config", dir + "/config.toml"}, dir + "/containerd.log",
      {"TMPDIR=" + dir + "/tmp"},
      [&] { return exists(socket_) && run({"/usr/bin/ctr", "-a", socket_, "version"}, 5s).ok(); }, timeout,
      [&] { stop(); });
}

runOutcome containerdRig::ctr(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  return ctrIn(ns_, args, timeout);
}

runOutcome containerdRig::ctrIn(const std::string& ns, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{"/usr/bin/ctr", "-a", socket_, "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, timeout);
}

std::string containerdRig::importImage(const std::string& rootfs, const std::vector<std::string>& env,
                                    const std::string& ns) {
  std::string layout = dir_ + "/image";
  for (const char* sub : {"", "/blobs", "/blobs/sha256"}) ::mkdir((layout + sub).c_str(), 0755);
  std::string layerTar = dir_ + "/layer.tar";
  auto t = run({"/bin/tar", "-C", rootfs, "--numeric-owner", "--owner=0", "--group=0", "--sort=name",
                "--mtime=@0", "-cf", layerTar, "."});
  if (!t.ok()) throw std::runtime_error("tar: " + t.describe());
  auto [layer, layerSize] = addBlob(layout, readFile(layerTar));
  ::unlink(layerTar.c_str());

  std::string envJson;
  for (const auto& e : env) envJson += (envJson.empty() ? "\"" : ",\"") + e + "\"";
  auto [config, configSize] = addBlob(
      layout, "{\"architecture\":\"amd64\",\"os\":\"linux\",\"config\":{\"Env\":[" + envJson +
                  "],\"Cmd\":[\"sleep\",\"3600\"]},\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[\"" + layer + "\"]}}");
  auto [manifest, manifestSize] = addBlob(
      layout, "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\","
              "\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"" +
                  config + "\",\"size\":" + std::to_string(configSize) +
                  "},\"layers\":[{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar\",\"digest\":\"" + layer +
                  "\",\"size\":" + std::to_string(layerSize) + "}]}");
  const std::string name = "docker.io/zorv-e2e/busybox:1";
  writeFile(layout + "/index.json",
            "{\"schemaVersion\":2,\"manifests\":[{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\","
            "\"digest\":\"" + manifest + "\",\"size\":" + std::to_string(manifestSize) +
                ",\"annotations\":{\"io.containerd.image.name\":\"" + name +
                "\",\"org.opencontainers.image.ref.name\":\"1\"}}]}");
  writeFile(layout + "/oci-layout", "{\"imageLayoutVersion\":\"1.0.0\"}");
  std::string imageTar = dir_ + "/image.tar";
  auto packed = run({"/bin/tar", "-C", layout, "-cf", imageTar, "."});
  if (!packed.ok()) throw std::runtime_error("tar: " + packed.describe());
  auto imported = ctrIn(ns.empty() ? ns_ : ns, {"image", "import", imageTar});
  if (!imported.ok()) throw std::runtime_error("ctr image import: " + imported.describe());
  return name;
}

void containerdRig::stop() {
  if (dir_.empty()) return;
  if (pid_ > 0) {
    for (const std::string& ns : {ns_, std::string(criNamespace)}) {
      for (const auto& id : nonEmptyLines(ctrIn(ns, {"task", "ls", "-q"}, 20s).out)) {
        ctrIn(ns, {"task", "kill", "-s", "SIGKILL", id}, 20s);
        ctrIn(ns, {"task", "delete", "--force", id}, 30s);
      }
      for (const auto& id : nonEmptyLines(ctrIn(ns, {"container", "ls", "-q"}, 20s).out)) {
        ctrIn(ns, {"container", "delete", id}, 30s);
      }
    }
    stopChild(pid_, 20s);
    pid_ = -1;
  }
  killProcessesNaming(dir_);
  // Snapshot and rootfs mounts live in this namespace only, but the directory is removed after us.
  detachMountsUnder(dir_ + "/");
  // ctr puts a container's cgroup at /NAMESPACE/ID; the CRI tests give their pods that parent.
  removeCgroupTree("/" + ns_);
  dir_.clear();
}

}  // namespace kit
