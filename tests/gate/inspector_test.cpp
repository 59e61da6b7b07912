// Tests of the engine client against the engine stand-in, hostile replies included.
#include "gate/inspector.hpp"
#include "gate/containerd_inspector.hpp"

#include <stdlib.h>

#include <filesystem>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/kit/io.hpp"
#include "tests/kit/engine_standin.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An inspection's outcome as one record, so a table row can say what it expects of each part.
struct answered {
  std::string value;
  std::string error;
  std::int64_t statePid = 0;
};
answered flatten(const common::result<gate::inspectAnswer>& r) {
  if (!r) return {"", r.error(), 0};
  return {r->value, "", r->statePid};
}

constexpr const char* kKey = "se.zorv.config-id";
const std::string kId = kit::containerId(42);
const std::string kShort = kId.substr(0, 12);

std::string noAnnotation() { return "container " + kShort + " carries no se.zorv.config-id annotation"; }
std::string unreadablePrefix() { return "engine inspect response unreadable for " + kShort + ": "; }

TEST(InspectDocument, ReadsTheAnnotationByTheRules) {
  struct testCase {
    const char* name;
    std::string body;
    std::string value;  // expected value, or
    std::string error;  // the expected error, or its prefix when it ends in ": "
  } cases[] = {
      {"plain", R"({"HostConfig":{"Annotations":{"se.zorv.config-id":"alpha"}}})", "alpha", ""},
      {"member names folded", R"({"hostconfig":{"annotations":{"se.zorv.config-id":"alpha"}}})", "alpha", ""},
      {"escapes resolved", R"({"HostConfig":{"Annotations":{"se.zorv.config-id":"a\"\u00e9\n"}}})", "a\"\xc3\xa9\n", ""},
      {"later repeat wins", R"({"HostConfig":{"Annotations":{"se.zorv.config-id":"a","se.zorv.config-id":"b"}}})", "b", ""},
      {"only the first value counts", R"({"HostConfig":{"Annotations":{"se.zorv.config-id":"a"}}} trailing {[)", "a", ""},
      {"other members ignored", R"({"Id":1,"HostConfig":{"Binds":[1],"Annotations":{"x":"1","se.zorv.config-id":"v"}},"Name":null})", "v", ""},
      {"key is exact", R"({"HostConfig":{"Annotations":{"SE.ZORV.CONFIG-ID":"alpha"}}})", "", noAnnotation()},
      {"no HostConfig", R"({"Id":"x"})", "", noAnnotation()},
      {"HostConfig null", R"({"HostConfig":null})", "", noAnnotation()},
      {"Annotations null", R"({"HostConfig":{"Annotations":null}})", "", noAnnotation()},
      {"key absent", R"({"HostConfig":{"Annotations":{"other":"x"}}})", "", noAnnotation()},
      {"empty value", R"({"HostConfig":{"Annotations":{"se.zorv.config-id":""}}})", "", noAnnotation()},
      {"null value", R"({"HostConfig":{"Annotations":{"se.zorv.config-id":null}}})", "", noAnnotation()},
      {"later null repeat wins", R"({"HostConfig":{"Annotations":{"se.zorv.config-id":"a"}},"HostConfig":null})", "", noAnnotation()},
      {"top-level null", "null", "", noAnnotation()},
      {"number value of another key", R"({"HostConfig":{"Annotations":{"n":1,"se.zorv.config-id":"a"}}})", "", unreadablePrefix()},
      {"number value", R"({"HostConfig":{"Annotations":{"se.zorv.config-id":7}}})", "", unreadablePrefix()},
      {"Annotations an array", R"({"HostConfig":{"Annotations":[]}})", "", unreadablePrefix()},
      {"HostConfig a string", R"({"HostConfig":"x"})", "", unreadablePrefix()},
      {"overridden HostConfig of a wrong type", R"({"HostConfig":1,"HostConfig":{"Annotations":{"se.zorv.config-id":"a"}}})", "", unreadablePrefix()},
      {"top-level array", "[]", "", unreadablePrefix()},
      {"empty body", "", "", unreadablePrefix()},
      {"broken off", R"({"HostConfig":{"Annotations":{"se.zorv.config-id":"a")", "", unreadablePrefix()},
      {"not JSON", "<html>", "", unreadablePrefix()},
  };
  for (const auto& c : cases) {
    answered r = flatten(gate::annotationFromInspect(c.body, kShort, kKey));
    EXPECT_EQ(r.value, c.value) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error.starts_with(c.error) && r.error.size() > c.error.size())
          << c.name << ": " << r.error;
    } else {
      EXPECT_EQ(r.error, c.error) << c.name;
    }
  }
}

TEST(InspectDocument, ReadsTheMainPidBesideTheAnnotation) {
  const std::string hc = R"("HostConfig":{"Annotations":{"se.zorv.config-id":"a"}})";
  struct testCase {
    const char* name;
    std::string state;  // the State member and what follows, before HostConfig
    std::int64_t pid;   // -1: unreadable
  } cases[] = {
      {"running", R"("State":{"Running":true,"Pid":4242},)", 4242},
      {"names folded, later repeat wins", R"("state":{"pid":1,"PID":7},)", 7},
      {"stopped", R"("State":{"Running":false,"Pid":0},)", 0},
      {"no State", "", 0},
      {"State null", R"("State":null,)", 0},
      {"Pid null", R"("State":{"Pid":null},)", 0},
      {"Pid a string", R"("State":{"Pid":"12"},)", -1},
      {"Pid a fraction", R"("State":{"Pid":1.5},)", -1},
      {"Pid past a pid's range", R"("State":{"Pid":99999999999},)", -1},
      {"State an array", R"("State":[],)", -1},
  };
  for (const auto& c : cases) {
    answered r = flatten(gate::annotationFromInspect("{" + c.state + hc + "}", kShort, kKey));
    if (c.pid < 0) {
      EXPECT_TRUE(r.error.starts_with(unreadablePrefix())) << c.name << ": " << r.error;
      continue;
    }
    EXPECT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.value, "a") << c.name;
    EXPECT_EQ(r.statePid, c.pid) << c.name;
  }
}

// Podman's document holds the annotations in Config, an OCI spec (containerd's) at its top
// level; each engine's messages carry its own name.
TEST(InspectDocument, EachEnginesForm) {
  struct testCase {
    const char* name;
    const gate::inspectForm* form;
    std::string body;
    std::string value;   // expected value, or
    std::string error;   // the expected error, or its prefix when it ends in ": "
    std::int64_t pid = 0;
  } cases[] = {
      {"podman", &gate::kPodmanForm,
       R"({"State":{"Pid":77},"Config":{"Annotations":{"se.zorv.config-id":"web"}},"HostConfig":{}})",
       "web", "", 77},
      {"podman, names folded", &gate::kPodmanForm,
       R"({"config":{"annotations":{"se.zorv.config-id":"web"}}})", "web", ""},
      {"podman ignores Docker's place", &gate::kPodmanForm,
       R"({"HostConfig":{"Annotations":{"se.zorv.config-id":"web"}}})", "",
       "podman container " + kShort + " carries no se.zorv.config-id annotation"},
      {"podman, wrong type", &gate::kPodmanForm, R"({"Config":{"Annotations":[]}})", "",
       "podman inspect response unreadable for " + kShort + ": "},
      {"OCI spec", &gate::kContainerdSpecForm,
       R"({"ociVersion":"1.0.2","annotations":{"io.kubernetes.cri.container-type":"container","se.zorv.config-id":"pod-app"},"process":{}})",
       "pod-app", ""},
      {"OCI spec without annotations", &gate::kContainerdSpecForm, R"({"ociVersion":"1.0.2"})",
       "", "containerd container " + kShort + " carries no se.zorv.config-id annotation"},
      {"OCI spec, State not its own", &gate::kContainerdSpecForm,
       R"({"State":{"Pid":"x"},"annotations":{"se.zorv.config-id":"a"}})", "a", ""},
      {"OCI spec, not JSON", &gate::kContainerdSpecForm, "\n\x03" "abc", "",
       "containerd inspect response unreadable for " + kShort + ": "},
  };
  for (const auto& c : cases) {
    answered r = flatten(gate::annotationFromDocument(c.body, kShort, kKey, *c.form));
    EXPECT_EQ(r.value, c.value) << c.name;
    EXPECT_EQ(r.statePid, c.pid) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error.starts_with(c.error) && r.error.size() > c.error.size())
          << c.name << ": " << r.error;
    } else {
      EXPECT_EQ(r.error, c.error) << c.name;
    }
  }
}

class Inspector : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zorv-inspector.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    engine_.emplace(dir_ + "/docker.sock");
  }
  void TearDown() override {
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts the calls at once on one thread and gives their results in order.
  std::vector<answered> ask(std::vector<std::string> ids, std::chrono::milliseconds limit,
                            std::string path = "") {
    asio::io_context ioc;
    std::vector<answered> out(ids.size());
    auto inspector =
        std::make_shared<gate::dockerInspector>(path.empty() ? engine_->socketPath() : path, limit);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The closure dies with this iteration: what the call needs travels as its arguments.
      auto one = [](std::shared_ptr<gate::dockerInspector> asking, std::string id,
                    answered& into) -> asio::awaitable<void> {
        into = flatten(co_await asking->annotation(std::move(id), kKey));
      };
      asio::co_spawn(ioc, one(inspector, ids[i], out[i]), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
    }
    ioc.run();
    return out;
  }
  answered askOne(std::chrono::milliseconds limit = 5s) { return ask({kId}, limit)[0]; }

  std::string dir_;
  std::optional<kit::engineStandin> engine_;
};

TEST_F(Inspector, ReadsEveryBodyFraming) {
  std::string body = kit::inspectBody({{kKey, "alpha"}});
  std::vector<kit::cannedReply> replies = {
      {kit::httpResponse(200, body)},
      {kit::chunkedResponse(200, {body.substr(0, 10), body.substr(10, 1), body.substr(11)})},
      {kit::closeDelimitedResponse(200, body)},
  };
  for (auto& reply : replies) {
    engine_->setReply(kId, reply);
    answered r = askOne();
    EXPECT_EQ(r.value, "alpha") << reply.bytes;
    EXPECT_EQ(r.error, "") << reply.bytes;
  }
  // Each call made its own connection and asked the way the engine expects.
  EXPECT_EQ(engine_->connections(), 3);
  for (const auto& head : engine_->requestHeads()) {
    EXPECT_TRUE(head.starts_with("GET /containers/" + kId + "/json HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  }
}

TEST_F(Inspector, StatusOtherThan200) {
  for (int status : {404, 204, 500, 201}) {
    engine_->setReply(kId, {kit::httpResponse(status, R"({"message":"x"})")});
    EXPECT_EQ(askOne().error, fmt::format("engine inspect returned {} for {}", status, kShort));
  }
}

TEST_F(Inspector, NoResponse) {
  answered missing = ask({kId}, 5s, dir_ + "/absent.sock")[0];
  EXPECT_EQ(missing.error, "engine inspect failed for " + kShort + ": dial unix " + dir_ +
                               "/absent.sock: no such file or directory");

  engine_->setReply(kId, {""});  // closes without a byte
  EXPECT_EQ(askOne().error, "engine inspect failed for " + kShort + ": EOF");

  engine_->setReply(kId, {"", kit::cannedReply::afterReply::hold});
  EXPECT_EQ(askOne(300ms).error, "engine inspect failed for " + kShort + ": i/o timeout");

  engine_->setReply(kId, {"HTTP/1.1 200 OK\r\nContent-Le", kit::cannedReply::afterReply::hold});
  EXPECT_EQ(askOne(300ms).error, "engine inspect failed for " + kShort + ": i/o timeout");
}

TEST_F(Inspector, BodyThatCannotBeRead) {
  using afterReply = kit::cannedReply::afterReply;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"HostConfig\":";
  std::vector<std::pair<kit::cannedReply, std::string>> cases;  // reply, start of the cause
  cases.emplace_back(kit::cannedReply{head, afterReply::hold}, "i/o timeout");
  cases.emplace_back(kit::cannedReply{head, afterReply::close}, "unexpected EOF");
  cases.emplace_back(
      kit::cannedReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"Hos", afterReply::close},
      "unexpected EOF");
  cases.emplace_back(kit::cannedReply{kit::httpResponse(200, ""), afterReply::close}, "");
  for (auto& [reply, cause] : cases) {
    engine_->setReply(kId, reply);
    std::string err = askOne(300ms).error;
    EXPECT_TRUE(err.starts_with(unreadablePrefix() + cause)) << err;
  }
}

TEST_F(Inspector, ConcurrentCallsUseSeparateConnections) {
  std::string other = kit::containerId(43);
  // The first call is held by the engine until its limit: the second is answered meanwhile.
  engine_->setReply(kId, {"", kit::cannedReply::afterReply::hold});
  engine_->setAnnotation(other, kKey, "beta");
  auto r = ask({kId, other}, 500ms);
  EXPECT_EQ(r[1].value, "beta");
  EXPECT_TRUE(r[0].error.starts_with("engine inspect failed for " + kShort)) << r[0].error;
  EXPECT_EQ(engine_->connections(), 2);
}

// Podman's service is asked at its libpod endpoint, where version 4.3 keeps the annotations.
TEST_F(Inspector, PodmanAsksTheLibpodEndpoint) {
  engine_->setReply(kId, {kit::httpResponse(
      200, R"({"Config":{"Annotations":{"se.zorv.config-id":"web"}},"State":{"Pid":9}})")});
  asio::io_context ioc;
  answered r;
  gate::podmanInspector podman(engine_->socketPath(), 5s);
  auto one = [&]() -> asio::awaitable<void> { r = flatten(co_await podman.annotation(kId, kKey)); };
  asio::co_spawn(ioc, one(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
  EXPECT_EQ(r.value, "web") << r.error;
  EXPECT_EQ(r.statePid, 9);
  ASSERT_EQ(engine_->requestHeads().size(), 1u);
  EXPECT_TRUE(engine_->requestHeads()[0].starts_with("GET /v4.0.0/libpod/containers/" + kId +
                                                     "/json HTTP/1.1\r\n"))
      << engine_->requestHeads()[0];

  gate::podmanInspector absent(dir_ + "/podman.sock", 5s);
  auto two = [&]() -> asio::awaitable<void> { r = flatten(co_await absent.annotation(kId, kKey)); };
  asio::co_spawn(ioc, two(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.restart();
  ioc.run();
  EXPECT_EQ(r.error, "podman inspect failed for " + kShort + ": dial unix " + dir_ +
                         "/podman.sock: no such file or directory");
}

// containerd that cannot be reached: the message names the engine, its socket and namespace,
// and the one channel serves the next call as well.
TEST_F(Inspector, ContainerdUnreachable) {
  gate::containerdInspector containerd(dir_ + "/containerd.sock", "k8s.io", 5s);
  asio::io_context ioc;
  std::vector<answered> out(2);
  for (auto& into : out) {
    auto one = [&]() -> asio::awaitable<void> { into = flatten(co_await containerd.annotation(kId, kKey)); };
    asio::co_spawn(ioc, one(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ioc.restart();
    ioc.run();
  }
  for (const auto& r : out) {
    std::string prefix = "containerd inspect failed for " + kShort + ": unix " + dir_ +
                         "/containerd.sock (namespace k8s.io), containers service: unavailable: ";
    EXPECT_TRUE(r.error.starts_with(prefix)) << r.error;
  }
}

}  // namespace
