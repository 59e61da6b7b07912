#include "shim/args.hpp"

#include <gtest/gtest.h>

#include "shim/runtime.hpp"

namespace {

using shim::Args;

struct ValueCase {
  Args args;
  const char* longName;
  const char* shortName;
  const char* want;
};

TEST(ArgValue, Table) {
  const ValueCase cases[] = {
      {{"--log=/x", "state", "id"}, "--log", "", "/x"},
      {{"--log=", "--log", "/y", "state"}, "--log", "", ""},
      {{"state", "--log"}, "--log", "", ""},
      {{"--log", "/a", "--log", "/b"}, "--log", "", "/a"},
      {{"--log=/a", "--log", "/b"}, "--log", "", "/a"},
      {{"--log=a=b=c"}, "--log", "", "a=b=c"},
      {{"--logx=/a", "--log-format", "json"}, "--log", "", ""},
      {{"--log-format", "json"}, "--log", "", ""},
      {{"-b=/x", "create", "id"}, "--bundle", "-b", ""},
      {{"--bundle=/x", "create"}, "--bundle", "-b", "/x"},
      {{"create", "-b", "/x", "id"}, "--bundle", "-b", "/x"},
      {{"create", "--bundle", "--log", "/l"}, "--bundle", "-b", "--log"},
      {{"create", "-b", ""}, "--bundle", "-b", ""},
      {{"create", "-b", "", "--bundle", "/x"}, "--bundle", "-b", ""},
      {{"create", "id", "-b"}, "--bundle", "-b", ""},
      {{"create", "--", "-b", "-"}, "--bundle", "-b", "-"},
      {{}, "--log", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(shim::argValue(c.args, c.longName, c.shortName), c.want);
  }
}

TEST(ReplaceArgValue, ChangesOnlyTheElementArgValueRead) {
  struct Case {
    Args args;
    Args want;
  };
  const Case cases[] = {
      {{"exec", "--process", "/p.json", "id"}, {"exec", "--process", "/new", "id"}},
      {{"exec", "-p", "/p.json", "id"}, {"exec", "-p", "/new", "id"}},
      {{"exec", "--process=/p.json", "id"}, {"exec", "--process=/new", "id"}},
      {{"exec", "--process", "/a", "--process", "/b", "id"},
       {"exec", "--process", "/new", "--process", "/b", "id"}},
      {{"exec", "-p=/a", "--process=/b", "id"}, {"exec", "-p=/a", "--process=/new", "id"}},
      {{"exec", "id", "--process"}, {"exec", "id", "--process"}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    shim::replaceArgValue(c.args, "--process", "-p", "/new");
    EXPECT_EQ(c.args, c.want);
  }
}

TEST(LogTime, Rfc3339Utc) {
  struct Case {
    std::timespec t;
    const char* want;
  };
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1798761600, 0}, "2027-01-01T00:00:00Z"},
      {{1798761600, 500000000}, "2027-01-01T00:00:00.5Z"},
      {{1798761599, 999999999}, "2026-12-31T23:59:59.999999999Z"},
      {{1798761600, 120}, "2027-01-01T00:00:00.00000012Z"},
      {{1798761600, 1}, "2027-01-01T00:00:00.000000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(shim::formatLogTime(c.t), c.want);
}

TEST(LogRecord, FieldsInOrderAndEscaped) {
  EXPECT_EQ(shim::logRecord("zorv-oci-shim: a<b&c>d \"q\"\n", {1798761600, 250000000}),
            R"({"level":"error","msg":"zorv-oci-shim: a\u003cb\u0026c\u003ed \"q\"\n",)"
            R"("time":"2027-01-01T00:00:00.25Z"})");
}

TEST(FindSubcommand, FirstElementThatIsACommandName) {
  struct Case {
    Args args;
    const char* want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"--root", "/r", "--log", "/l"}, ""},
      {{"--root", "/r", "state", "id"}, "state"},
      {{"--root", "run", "create", "id"}, "run"},
      {{"--log", "/l", "--log-format", "json", "run", "id"}, "run"},
      {{"--debug", "exec", "--process", "/p", "create"}, "exec"},
      {{"Create", "CREATE", "create "}, ""},
      {{"--bundle=create", "delete"}, "delete"},
      {{"checkpoint"}, "checkpoint"}, {{"events"}, "events"}, {{"features"}, "features"},
      {{"kill"}, "kill"}, {{"list"}, "list"}, {{"pause"}, "pause"}, {{"ps"}, "ps"},
      {{"restore"}, "restore"}, {{"resume"}, "resume"}, {{"spec"}, "spec"},
      {{"start"}, "start"}, {{"update"}, "update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(shim::findSubcommand(c.args), c.want);
  }
}

TEST(RuntimeEnvironment, RepeatedNamesPassedOnceWithTheFirstValue) {
  char e0[] = "A=1", e1[] = "B=2", e2[] = "A=3", e3[] = "C", e4[] = "C", e5[] = "B=", e6[] = "=x",
       e7[] = "=y";
  char* env[] = {e0, e1, e2, e3, e4, e5, e6, e7, nullptr};
  std::vector<char*> got = shim::runtimeEnvironment(env);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_STREQ(got[0], "A=1");
  EXPECT_STREQ(got[1], "B=2");
  EXPECT_STREQ(got[2], "C");
  EXPECT_STREQ(got[3], "=x");
  EXPECT_EQ(got[4], nullptr);
}

}  // namespace
