// Tests of peer attestation: credentials, cgroups, the engines' container forms, the engine check.
// std::regex, the reference the container pattern is checked against, trips g++ 12's
// maybe-uninitialized analysis inside its own automaton under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "gate/attest.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <random>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/kit/io.hpp"
#include "tests/kit/peer.hpp"

namespace {

namespace asio = boost::asio;
using kit::cgroupForm;
using kit::peerProcess;

constexpr const char* kKey = "se.zorv.config-id";

TEST(ContainerPattern, FindsWhatTheRegexFinds) {
  const std::regex pattern("docker[-/]([0-9a-f]{64})");
  auto viaRegex = [&](const std::string& text) {
    std::smatch m;
    return std::regex_search(text, m, pattern) ? m[1].str() : std::string();
  };
  const std::string id = kit::containerId(1), id2 = kit::containerId(2);
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::string> texts = {
      "0::/system.slice/docker-" + id + ".scope\n",
      "12:pids:/docker/" + id + "\n",
      "1:name=systemd:/a/b/xdocker-" + id + "tail/more\n",
      "0::/docker-" + upper + ".scope\n",
      "0::/docker-" + id.substr(0, 63) + ".scope\n",
      "0::/docker_" + id + "\n",
      "0::/dockerdocker-" + id + "\n",
      "0::/docker-docker/" + id + "\n",
      "2:cpu:/docker/" + id2 + "\n1:pids:/docker-" + id + ".scope\n",
      "0::/docker/" + id + id2 + "\n",
      "0::/docker-" + id.substr(0, 30) + "\n0::/docker-" + id + "\n",
      "",
      "docker",
      "docker-",
  };
  // Texts built from the pattern's own pieces find the corner cases a hand table misses.
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"docker", "-", "/", "0", "9", "a", "f", "A", "g",
                                           "\n", id.substr(0, 20), id.substr(20), "dock"};
  for (int n = 0; n < 3000; ++n) {
    std::string t;
    int len = static_cast<int>(rng() % 14);
    for (int i = 0; i < len; ++i) t += pieces[rng() % pieces.size()];
    texts.push_back(t);
  }
  for (const auto& t : texts) EXPECT_EQ(std::string(gate::findContainerId(t)), viaRegex(t)) << t;
}

// Podman's and containerd's forms are whole path segments: a near miss names no container, and
// no engine is asked about it.
TEST(CgroupForms, NameTheEngineAndTheContainer) {
  using gate::engine;
  const std::string id = kit::containerId(8), id2 = kit::containerId(9);
  const std::string pod = "pod6f1e0c5a-9b1d-4c1e-8d3a-2f0c9e7b4a11";
  struct testCase {
    std::string text;
    engine kind;
    std::string id;  // empty: no container
  } cases[] = {
      // Docker, as the container pattern has it.
      {"0::/system.slice/docker-" + id + ".scope\n", engine::docker, id},
      {"4:memory:/docker/" + id + "\n", engine::docker, id},
      // Podman: systemd manager, cgroupfs manager (default parent and another one), below it.
      {"1:name=systemd:/machine.slice/libpod-" + id + ".scope\n", engine::podman, id},
      {"0::/machine.slice/libpod-" + id + ".scope/container\n", engine::podman, id},
      {"9:pids:/libpod_parent/libpod-" + id + "\n", engine::podman, id},
      {"0::/tenants/libpod-" + id + "\n", engine::podman, id},
      // conmon's own cgroups are no container.
      {"1:name=systemd:/machine.slice/libpod-conmon-" + id + ".scope\n", engine::docker, ""},
      {"8:pids:/libpod_parent/conmon\n", engine::docker, ""},
      // containerd's CRI: systemd driver; cgroupfs driver for each QoS class, at the root or
      // below the kubelet's cgroup root.
      {"0::/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod6f1e.slice/"
       "cri-containerd-" + id + ".scope\n", engine::containerd, id},
      {"3:cpu:/kubepods/besteffort/" + pod + "/" + id + "\n", engine::containerd, id},
      {"3:cpu:/kubepods/burstable/" + pod + "/" + id + "\n", engine::containerd, id},
      {"3:cpu:/kubepods/" + pod + "/" + id + "\n", engine::containerd, id},
      {"0::/node-root/kubepods/besteffort/" + pod + "/" + id + "/sub\n", engine::containerd, id},
      // The pod's own cgroup, and ids out of place.
      {"3:cpu:/kubepods/besteffort/" + pod + "\n", engine::docker, ""},
      {"3:cpu:/kubepods/guaranteed/" + pod + "/" + id + "\n", engine::docker, ""},
      {"3:cpu:/besteffort/" + pod + "/" + id + "\n", engine::docker, ""},
      {"3:cpu:/kubepods/besteffort/pod/" + id + "\n", engine::docker, ""},
      {"3:cpu:/kubepods/besteffort/podXYZ/" + id + "\n", engine::docker, ""},
      {"3:cpu:/kubepods/besteffort/" + pod + "/x/" + id + "\n", engine::docker, ""},
      {"0::/" + id + "\n", engine::docker, ""},
      // Wrong length, wrong case, trailing bytes in the segment, prefixes inside a segment.
      {"0::/libpod-" + id.substr(0, 63) + ".scope\n", engine::docker, ""},
      {"0::/libpod-" + id + "0\n", engine::docker, ""},
      {"0::/libpod-" + id.substr(0, 60) + "ABCD\n", engine::docker, ""},
      {"0::/libpod-" + id + ".scope.evil\n", engine::docker, ""},
      {"0::/libpod-" + id + ".scopes\n", engine::docker, ""},
      {"0::/libpod-" + id + "-x\n", engine::docker, ""},
      {"0::/xlibpod-" + id + "\n", engine::docker, ""},
      {"0::/cri-containerd-" + id + "\n", engine::docker, ""},
      {"0::/cri-containerd-" + id + ".scope.x\n", engine::docker, ""},
      {"0::/kubepods/besteffort/" + pod + "/" + id + "0\n", engine::docker, ""},
      // The first form in file order wins; Docker's is searched first of all.
      {"2:cpu:/libpod_parent/libpod-" + id + "\n1:pids:/kubepods/" + pod + "/" + id2 + "\n",
       engine::podman, id},
      {"2:cpu:/kubepods/" + pod + "/" + id2 + "\n1:pids:/libpod_parent/libpod-" + id + "\n",
       engine::containerd, id2},
      {"0::/libpod_parent/libpod-" + id + "/cri-containerd-" + id2 + ".scope\n", engine::podman,
       id},
      {"2:cpu:/libpod_parent/libpod-" + id + "\n1:pids:/docker/" + id2 + "\n", engine::docker, id2},
      // A conmon segment does not hide a container form after it.
      {"0::/libpod-conmon-" + id + ".scope/libpod-" + id2 + ".scope\n", engine::podman, id2},
      // Lines without the hierarchy's fields carry no path.
      {"/libpod_parent/libpod-" + id + "\n", engine::docker, ""},
      {"", engine::docker, ""},
  };
  for (const auto& c : cases) {
    gate::containerMatch m = gate::findContainer(c.text);
    EXPECT_EQ(std::string(m.id), c.id) << c.text;
    if (!c.id.empty()) {
      EXPECT_EQ(m.kind, c.kind) << c.text;
    }
  }
}

TEST(ContainerCgroup, IsTheMatchingLineCutAfterTheIdsSegment) {
  const std::string id = kit::containerId(5);
  struct testCase {
    std::string text, cgroup;
  } cases[] = {
      {"1:name=systemd:/system.slice/docker-" + id + ".scope\n0::/x\n",
       "1:name=systemd:/system.slice/docker-" + id + ".scope"},
      {"0::/docker/" + id + "/sub/deeper\n", "0::/docker/" + id},
      {"0::/a/xdocker-" + id + "tail/more", "0::/a/xdocker-" + id + "tail"},
      {"2:cpu:/other\n3:pids:/mydocker/" + id, "3:pids:/mydocker/" + id},
      {"0::/machine.slice/libpod-" + id + ".scope/container\n",
       "0::/machine.slice/libpod-" + id + ".scope"},
      {"0::/kubepods/besteffort/pod1/" + id + "/x\n", "0::/kubepods/besteffort/pod1/" + id},
  };
  for (const auto& c : cases) {
    std::string_view found = gate::findContainer(c.text).id;
    ASSERT_EQ(found, id) << c.text;
    EXPECT_EQ(gate::containerCgroup(c.text, found), c.cgroup) << c.text;
  }
}

TEST(WithinCgroup, SameHierarchySamePathOrBelow) {
  const std::string cg = "1:name=systemd:/system.slice/docker-" + kit::containerId(6) + ".scope";
  struct testCase {
    std::string text;
    bool within;
  } cases[] = {
      {"2:pids:/\n" + cg + "\n0::/\n", true},
      {cg + "/init\n", true},
      {cg + "/a/b\n", true},
      {cg, true},
      {cg + "-evil\n", false},
      {cg + "x/init\n", false},
      {"1:name=systemd:/\n", false},
      {"1:name=systemd:/user.slice" + cg.substr(15) + "\n", false},
      {"3:name=systemd:" + cg.substr(15) + "\n", false},  // another hierarchy
      {"0::" + cg.substr(15) + "\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gate::withinCgroup(c.text, cg), c.within) << c.text;
  EXPECT_FALSE(gate::withinCgroup(cg + "\n", "no colons"));
}

TEST(JudgeHostPeer, RootOnTheHostOnly) {
  const std::string id = kit::containerId(3);
  auto judge = [](gate::peerCredentials cred, std::string_view containerId) {
    return std::string(common::errorText(gate::judgeHostPeer(cred, containerId)));
  };
  EXPECT_EQ(judge({10, 0, 0}, ""), "");
  EXPECT_EQ(judge({10, 0, 0}, id),
            "peer pid 10 runs in container " + id.substr(0, 12) + "; the tool runs on the host");
  EXPECT_EQ(judge({10, 1000, 0}, ""), "peer pid 10 uid 1000 is not root");
  EXPECT_EQ(judge({10, 1000, 0}, id), "peer pid 10 uid 1000 is not root");
  EXPECT_EQ(std::string(common::errorText(gate::judgeHostPeer({10, 0, 0}, id, gate::engine::podman))),
            "peer pid 10 runs in podman container " + id.substr(0, 12) + "; the tool runs on the host");
}

// What the table's engine says of one container: an annotation and main pid, or an error.
struct engineSays {
  std::string value;
  std::string error;
  std::int64_t statePid = 0;
  bool sandbox = false;
};

// Answers from a table and counts what it was asked; the engine exchange has tests of its own.
class tableInspector : public gate::engineInspector {
 public:
  std::map<std::string, engineSays> answers;
  std::vector<std::pair<std::string, std::string>> asked;
  asio::awaitable<common::result<gate::inspectAnswer>> annotation(std::string id,
                                                                  std::string key) override {
    asked.emplace_back(id, key);
    auto it = answers.find(id);
    if (it == answers.end()) co_return common::failure{"not in the table"};
    if (!it->second.error.empty()) co_return common::failure{it->second.error};
    co_return gate::inspectAnswer{it->second.value, it->second.statePid, it->second.sandbox};
  }
};

// An attestation's outcome as one record, so a table row can say what it expects of each part.
struct verdict {
  std::string identity, failureClass, error, containerId;
};

class Attest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zorv-attest.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/gate.sock";
    listener_ = kit::listenUnix(path_);
    ::chmod(dir_.c_str(), 0755);
    ::chmod(path_.c_str(), 0777);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
  }

  // The gate's end of a connection made by `peer`.
  gate::connection connectionFrom(peerProcess& peer) {
    common::uniqueFd client = peer.connect(path_);
    EXPECT_TRUE(client);
    clients_.push_back(std::move(client));
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    gate::connection conn(ioc_);
    conn.assign(asio::local::stream_protocol(), fd);
    return conn;
  }

  verdict attest(gate::connection& conn, gate::attestOptions options = {}) {
    std::optional<verdict> out;
    // Aliases without ownership: the fixture owns the table inspectors.
    auto of = [](tableInspector& t) { return std::shared_ptr<gate::engineInspector>(std::shared_ptr<void>(), &t); };
    gate::engineInspectors inspectors{of(inspector_), of(podman_), of(containerd_)};
    auto judge = [&]() -> asio::awaitable<void> {
      gate::attestResult r = co_await gate::attest(conn, inspectors, kKey, std::move(options));
      if (r)
        out = verdict{r->identity, "", "", r->containerId};
      else
        out = verdict{"", r.fault().failureClass, r.error(), ""};
    };
    asio::co_spawn(ioc_, judge(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ioc_.restart();
    ioc_.run();
    return *out;
  }

  static std::string internalRefusal(gate::connection& conn, const gate::attestOptions& o = {}) {
    return std::string(common::errorText(gate::authorizeInternalPeer(conn, o)));
  }

  static int pidfdCount() {
    int n = 0;
    for (const auto& fd : kit::openFds(::getpid())) n += fd.target == "anon_inode:[pidfd]";
    return n;
  }

  std::string dir_, path_;
  common::uniqueFd listener_;
  std::vector<common::uniqueFd> clients_;
  asio::io_context ioc_;
  tableInspector inspector_;  // Docker's
  tableInspector podman_, containerd_;
};

TEST_F(Attest, ContainerOfRealProcesses) {
  const std::string id = kit::containerId(4);
  struct testCase {
    kit::peerOptions where;
    std::string id;
  } cases[] = {
      {kit::inContainer(id), id},
      {kit::inContainer(id, cgroupForm::cgroupfs), id},
      {kit::inCgroup("outer/docker-" + id + ".scope/inner"), id},
      {kit::onHost(), ""},
  };
  for (auto& c : cases) {
    peerProcess peer(c.where);
    auto r = gate::containerOf(peer.pid());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->id, c.id) << peer.cgroupDir();
    EXPECT_EQ(r->inContainer(), !c.id.empty());
  }
  peerProcess gone;
  gone.exit();
  EXPECT_EQ(common::errorText(gate::containerOf(gone.pid())),
            fmt::format("cannot read cgroup of peer pid {0}: open /proc/{0}/cgroup: no such file "
                        "or directory",
                        gone.pid()));
}

TEST_F(Attest, JudgesConsumers) {
  struct testCase {
    const char* name;
    kit::peerOptions (*where)(const std::string& id);
    engineSays engine;
    std::string identity, failureClass, error;  // error with {pid} and {short} in it
  } cases[] = {
      {"container", [](const std::string& id) { return kit::inContainer(id); },
       {"alpha", ""}, "alpha", "", ""},
      {"non-root container",
       [](const std::string& id) { return kit::inContainer(id, cgroupForm::cgroupfs, 1234); },
       {"alpha", ""}, "alpha", "", ""},
      {"reserved identity", [](const std::string& id) { return kit::inContainer(id); },
       {"host-cli", ""}, "", "refused", "container {short} claims the host-cli identity; refused"},
      {"reserved identity in other case", [](const std::string& id) { return kit::inContainer(id); },
       {"HOST-CLI", ""}, "HOST-CLI", "", ""},
      {"reserved identity with a blank", [](const std::string& id) { return kit::inContainer(id); },
       {"host-cli ", ""}, "host-cli ", "", ""},
      {"identity beginning with a dash", [](const std::string& id) { return kit::inContainer(id); },
       {"-x", ""}, "", "refused", "container {short} claims the identity \"-x\", which begins with \"-\"; refused"},
      {"engine error", [](const std::string& id) { return kit::inContainer(id); },
       {"", "engine inspect returned 404 for x"}, "", "failed", "engine inspect returned 404 for x"},
      {"root on the host", [](const std::string&) { return kit::onHost(); }, {"alpha", ""}, "",
       "refused",
       "peer pid {pid} uid 0 is not a container process; host tools invoke the CLI directly"},
      {"user on the host", [](const std::string&) { return kit::onHost(1234); }, {"alpha", ""},
       "", "refused",
       "peer pid {pid} uid 1234 is not a container process; host tools invoke the CLI directly"},
      {"upper-case id", [](const std::string& id) {
         std::string u = id;
         for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return kit::inCgroup("docker-" + u + ".scope");
       }, {"alpha", ""}, "", "refused",
       "peer pid {pid} uid 0 is not a container process; host tools invoke the CLI directly"},
  };
  unsigned n = 10;
  for (auto& c : cases) {
    std::string id = kit::containerId(n++);
    inspector_.answers[id] = c.engine;
    inspector_.asked.clear();
    peerProcess peer(c.where(id));
    inspector_.answers[id].statePid = peer.pid();  // the peer is its container's main process
    gate::connection conn = connectionFrom(peer);
    verdict r = attest(conn);
    std::string want = fmt::format(fmt::runtime(c.error), fmt::arg("pid", peer.pid()),
                                   fmt::arg("short", id.substr(0, 12)));
    EXPECT_EQ(r.identity, c.identity) << c.name;
    EXPECT_EQ(r.containerId, c.identity.empty() ? "" : id) << c.name;
    EXPECT_EQ(r.failureClass, c.failureClass) << c.name;
    EXPECT_EQ(r.error, want) << c.name;
    // The engine is asked once for a container and never for anyone else.
    bool container = !c.error.starts_with("peer pid");
    EXPECT_EQ(inspector_.asked.size(), container ? 1u : 0u) << c.name;
    if (!inspector_.asked.empty()) {
      EXPECT_EQ(inspector_.asked[0].first, id);
      EXPECT_EQ(inspector_.asked[0].second, kKey);
    }
  }
}

TEST_F(Attest, JudgesHostTools) {
  const std::string id = kit::containerId(30);
  struct testCase {
    kit::peerOptions where;
    std::string error;
  } cases[] = {
      {kit::onHost(), ""},
      {kit::inContainer(id), "peer pid {pid} runs in container " + id.substr(0, 12) +
                                     "; the tool runs on the host"},
      {kit::onHost(1234), "peer pid {pid} uid 1234 is not root"},
      {kit::inContainer(id, cgroupForm::cgroupfs, 1234), "peer pid {pid} uid 1234 is not root"},
  };
  for (auto& c : cases) {
    peerProcess peer(c.where);
    gate::connection conn = connectionFrom(peer);
    EXPECT_EQ(internalRefusal(conn),
              fmt::format(fmt::runtime(c.error), fmt::arg("pid", peer.pid())));
  }
}

// Podman's and containerd's containers: only the engine the cgroup names is asked, and the
// judgement is Docker's, with the engine named in every refusal.
TEST_F(Attest, AsksTheEngineTheCgroupNames) {
  enum which { docker, podman, containerd, none };
  struct testCase {
    const char* name;
    std::string cgroup;  // under the test's cgroup, "{id}" replaced
    which asked;
    engineSays engine;
    bool mainIsPeer;  // else the engine reports no running process
    std::string identity, failureClass, error;  // error with {pid} and {short} in it
  } cases[] = {
      {"podman, cgroupfs manager", "libpod_parent/libpod-{id}", podman, {"alpha", ""}, true,
       "alpha", "", ""},
      {"podman, systemd manager", "machine.slice/libpod-{id}.scope", podman, {"alpha", ""}, true,
       "alpha", "", ""},
      {"containerd, cgroupfs driver", "kubepods/besteffort/pod0c5a-77/{id}", containerd,
       {"pod-app", ""}, true, "pod-app", "", ""},
      {"containerd, systemd driver", "kubepods.slice/cri-containerd-{id}.scope", containerd,
       {"pod-app", ""}, true, "pod-app", "", ""},
      {"podman, reserved identity", "libpod_parent/libpod-{id}", podman, {"host-cli", ""}, true,
       "", "refused", "podman container {short} claims the host-cli identity; refused"},
      {"containerd, identity beginning with a dash", "kubepods/pod1/{id}", containerd,
       {"-v", ""}, true, "", "refused",
       "containerd container {short} claims the identity \"-v\", which begins with \"-\"; "
       "refused"},
      {"containerd, a pod's sandbox", "kubepods/burstable/pod1/{id}", containerd,
       {"", "", 0, true}, true, "", "refused",
       "peer pid {pid} uid 0 is in containerd container {short}, the sandbox of a pod, not one "
       "of its containers; refused"},
      {"podman, not running", "libpod_parent/libpod-{id}", podman, {"alpha", ""}, false, "",
       "refused",
       "peer pid {pid} uid 0 names podman container {short}, which is not running; refused"},
      {"podman, engine error", "libpod_parent/libpod-{id}", podman,
       {"", "podman inspect returned 404 for x"}, true, "", "failed",
       "podman inspect returned 404 for x"},
      {"conmon's cgroup", "machine.slice/libpod-conmon-{id}.scope", none, {"alpha", ""}, true,
       "", "refused",
       "peer pid {pid} uid 0 is not a container process; host tools invoke the CLI directly"},
  };
  tableInspector* tables[] = {&inspector_, &podman_, &containerd_};
  unsigned n = 40;
  for (auto& c : cases) {
    std::string id = kit::containerId(n++);
    std::string cgroup = c.cgroup;
    cgroup.replace(cgroup.find("{id}"), 4, id);
    peerProcess peer(kit::inCgroup(cgroup));
    for (tableInspector* t : tables) {
      t->answers[id] = c.engine;
      t->answers[id].statePid = c.mainIsPeer ? peer.pid() : 0;
      t->asked.clear();
    }
    gate::connection conn = connectionFrom(peer);
    verdict r = attest(conn);
    std::string want = fmt::format(fmt::runtime(c.error), fmt::arg("pid", peer.pid()),
                                   fmt::arg("short", id.substr(0, 12)));
    EXPECT_EQ(r.identity, c.identity) << c.name;
    EXPECT_EQ(r.failureClass, c.failureClass) << c.name;
    EXPECT_EQ(r.error, want) << c.name;
    for (int e = docker; e < none; ++e)
      EXPECT_EQ(tables[e]->asked.size(), e == c.asked ? 1u : 0u) << c.name << ": engine " << e;
  }
}

// A process that names a Podman or containerd container from a cgroup of its own making is
// refused by the cross-check with the container's real main process.
TEST_F(Attest, ForgedEngineCgroupsAreRefused) {
  struct testCase {
    std::string real, forged;  // "{id}" replaced
    tableInspector* engine;
    std::string noun;
  } cases[] = {
      {"libpod_parent/libpod-{id}", "elsewhere/libpod-{id}", &podman_, "podman container"},
      {"libpod_parent/libpod-{id}", "libpod_parent/libpod-{id}x/libpod-{id}", &podman_,
       "podman container"},
      {"kubepods/besteffort/pod1/{id}", "kubepods/burstable/pod1/{id}", &containerd_,
       "containerd container"},
  };
  unsigned n = 60;
  for (auto& c : cases) {
    std::string id = kit::containerId(n++);
    auto fill = [&](std::string t) {
      for (std::size_t at; (at = t.find("{id}")) != std::string::npos;) t.replace(at, 4, id);
      return t;
    };
    peerProcess main(kit::inCgroup(fill(c.real)));
    c.engine->answers[id] = {"alpha", "", main.pid()};
    peerProcess forger(kit::inCgroup(fill(c.forged)));
    gate::connection conn = connectionFrom(forger);
    verdict r = attest(conn);
    EXPECT_EQ(r.failureClass, "refused") << c.forged;
    EXPECT_EQ(r.error, fmt::format("peer pid {} uid 0 is not inside {} {}: its cgroup is not that "
                                   "of the container's process {}; refused",
                                   forger.pid(), c.noun, id.substr(0, 12), main.pid()))
        << c.forged;
    // Beside the main process, in its own cgroup, the same peer would have been admitted.
    peerProcess inside(kit::inCgroupOf(main));
    gate::connection ok = connectionFrom(inside);
    EXPECT_EQ(attest(ok).identity, "alpha") << c.real;
  }
}

TEST_F(Attest, PeerGoneBeforeItsCgroupIsRead) {
  const std::string id = kit::containerId(31);
  inspector_.answers[id] = {"alpha", ""};
  for (bool internal : {false, true}) {
    peerProcess peer(kit::inContainer(id));
    gate::connection conn = connectionFrom(peer);
    peer.exit();
    std::string prefix = fmt::format("cannot read cgroup of peer pid {}: ", peer.pid());
    if (internal) {
      std::string err = internalRefusal(conn);
      EXPECT_TRUE(err.starts_with(prefix)) << err;
    } else {
      verdict r = attest(conn);
      EXPECT_EQ(r.failureClass, "failed");
      EXPECT_TRUE(r.error.starts_with(prefix)) << r.error;
    }
  }
}

// The peer ends right after its cgroup file was read, where a reused pid would have been read
// in its place: the judgement must not stand.
TEST_F(Attest, PeerEndingDuringTheJudgementIsNotAdmitted) {
  const std::string id = kit::containerId(32);
  peerProcess main(kit::inContainer(id));
  inspector_.answers[id] = {"alpha", "", main.pid()};
  std::optional<peerProcess> peer;
  gate::attestOptions endPeer;
  endPeer.afterCgroupRead = [&](pid_t pid) {
    EXPECT_EQ(pid, peer->pid());
    peer->exit();
  };
  const int pidfdsBefore = pidfdCount();
  for (bool internal : {false, true}) {
    peer.emplace(internal ? kit::onHost() : kit::inCgroupOf(main));
    gate::connection conn = connectionFrom(*peer);
    std::string want = fmt::format("cannot read cgroup of peer pid {}: process exited", peer->pid());
    if (internal) {
      EXPECT_EQ(internalRefusal(conn, endPeer), want);
    } else {
      verdict r = attest(conn, endPeer);
      EXPECT_EQ(r.identity, "");
      EXPECT_EQ(r.failureClass, "failed");
      EXPECT_EQ(r.error, want);
    }
    EXPECT_EQ(pidfdCount(), pidfdsBefore) << "a pidfd outlived the judgement";
  }

  // Unpinned, the same sequence admits the peer that was gone: the fault the pin closes.
  endPeer.pinPeer = false;
  peer.emplace(kit::inCgroupOf(main));
  gate::connection conn = connectionFrom(*peer);
  EXPECT_EQ(attest(conn, endPeer).identity, "alpha");
}

TEST_F(Attest, NoPidfdOutlivesAJudgement) {
  const std::string id = kit::containerId(33);
  const int before = pidfdCount();
  peerProcess container(kit::inContainer(id)), host;
  inspector_.answers[id] = {"alpha", "", container.pid()};
  for (peerProcess* p : {&container, &host}) {
    gate::connection a = connectionFrom(*p);
    attest(a);
    gate::connection b = connectionFrom(*p);
    (void)gate::authorizeInternalPeer(b);
    EXPECT_EQ(pidfdCount(), before);
  }
}

}  // namespace
