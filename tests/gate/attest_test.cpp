// Tests of peer attestation: credentials, cgroups, the container pattern, the engine check.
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
  };
  for (const auto& c : cases) {
    std::string_view found = gate::findContainerId(c.text);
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
}

// What the table's engine says of one container: an annotation and main pid, or an error.
struct engineSays {
  std::string value;
  std::string error;
  std::int64_t statePid = 0;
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
    co_return gate::inspectAnswer{it->second.value, it->second.statePid};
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
    auto judge = [&]() -> asio::awaitable<void> {
      gate::attestResult r = co_await gate::attest(conn, inspector_, kKey, std::move(options));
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
  tableInspector inspector_;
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
