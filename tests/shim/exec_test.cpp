// Tests of the exec step's environment replay.
#include "shim/exec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using shim::document;
using shim::envValues;

document parsed(const std::string& text) {
  document d;
  EXPECT_TRUE(common::json::parse(text, d).ok()) << text;
  return d;
}

TEST(ExecValues, Table) {
  struct testCase {
    const char* bundleSpec;
    std::optional<envValues> want;  // nullopt: nothing to replay
    const char* error;
  };
  const char* absent = "exec: the container's injected environment is absent from its bundle spec";
  const std::vector<testCase> cases = {
      {R"({})", std::nullopt, nullptr},
      {R"({"annotations":{}})", std::nullopt, nullptr},
      {R"({"annotations":{"se.zorv.injected-keys":""}})", std::nullopt, nullptr},
      {R"({"annotations":null})", std::nullopt, "bundle spec annotations is not an object"},
      {R"({"annotations":{"se.zorv.injected-keys":null}})", std::nullopt,
       "bundle spec annotation is not a string"},
      {R"({"annotations":{"se.zorv.injected-keys":["A"]}})", std::nullopt,
       "bundle spec annotation is not a string"},
      {R"({"annotations":{"se.zorv.injected-keys":"A"}})", std::nullopt,
       "bundle spec has no process object"},
      {R"({"annotations":{"se.zorv.injected-keys":"A"},"process":[]})", std::nullopt,
       "bundle spec has no process object"},
      {R"({"annotations":{"se.zorv.injected-keys":"A"},"process":{"env":{}}})", std::nullopt,
       "bundle spec process env is not an array"},
      {R"({"annotations":{"se.zorv.injected-keys":"A"},"process":{"env":["A=1",1]}})",
       std::nullopt, "bundle spec process env is not an array of strings"},
      {R"({"annotations":{"se.zorv.injected-keys":"A"},"process":{}})", std::nullopt, absent},
      {R"({"annotations":{"se.zorv.injected-keys":"A"},"process":{"env":["B=1","A"]}})",
       std::nullopt, absent},
      {R"({"annotations":{"se.zorv.injected-keys":"A,B"},"process":{"env":["B=2","C=3"]}})",
       envValues{{"B", "2"}}, nullptr},
      {R"({"annotations":{"se.zorv.injected-keys":"A"},"process":{"env":["A=1","A=x=y"]}})",
       envValues{{"A", "x=y"}}, nullptr},
      {R"({"annotations":{"se.zorv.injected-keys":"A,,B"},"process":{"env":["=e","B=","A=a"]}})",
       envValues{{"", "e"}, {"A", "a"}, {"B", ""}}, nullptr},
      {R"({"annotations":{"se.zorv.injected-keys":" A"},"process":{"env":["A=1"]}})",
       std::nullopt, absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundleSpec);
    auto r = shim::execValues(parsed(c.bundleSpec));
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(StateBundle, Table) {
  const char* bad = "!runtime state output is not valid JSON";
  const char* none = "!runtime state carries no bundle path";
  const std::pair<const char*, const char*> cases[] = {
      {"{\n  \"id\": \"c\",\n  \"bundle\": \"/b\"\n}\n", "/b"},
      {R"({"Bundle":"/a","BUNDLE":"/b"})", "/b"},
      {R"({"bundle":"/a","bundle":null})", none},
      {"{\"bundle\":\"/a\",\"bundle\":\"/c\\u00e9\"}", "/c\xc3\xa9"},
      {R"({"bundles":"/a","status":"running"})", none},
      {R"({"bundle":""})", none},
      {"null", none},
      {R"({"bundle":7})", bad},
      {R"({"bundle":{"path":"/b"}})", bad},
      {R"(["/b"])", bad},
      {R"("/b")", bad},
      {"", bad},
      {R"({"bundle":"/b"} x)", bad},
      {R"({"bundle":"/b")", bad},
  };
  for (const auto& [out, want] : cases) {
    auto r = shim::stateBundle(out);
    EXPECT_EQ(r ? *r : "!" + r.error(), want) << out;
  }
}

TEST(WriteScratch, UnnamedInheritableFileReadableThroughProc) {
  char tmpl[] = "/tmp/zorv-scratch.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto path = shim::writeScratch(dir, parsed(R"({"env":["B=<2>"],"args":["sh"],"n":1.0})"));
  ASSERT_TRUE(path.ok()) << path.error();
  ASSERT_TRUE(path->starts_with("/proc/self/fd/")) << *path;
  int fd = std::stoi(path->substr(14));
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_mode & 0777 & ~0600u, 0u);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), st.st_size) << "position left at the end";
  EXPECT_TRUE(fs::is_empty(dir));
  std::ifstream f(*path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_EQ(s.str(), R"({"args":["sh"],"env":["B=\u003c2\u003e"],"n":1.0})");
  ::close(fd);
  fs::remove_all(dir);

  auto missing = shim::writeScratch(dir, parsed("{}"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no such file or directory");
}

}  // namespace
