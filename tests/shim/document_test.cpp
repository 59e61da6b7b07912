#include "shim/document.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using shim::Document;
using shim::EnvList;
using shim::Values;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zorv-doc.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string put(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::string dir_;
};

Document parsed(const std::string& text) {
  Document d;
  EXPECT_FALSE(common::json::parse(text, d)) << text;
  return d;
}

using ReadJSON = TempDir;

TEST_F(ReadJSON, ReadsObjectsAndNullAndNamesThePathOnBadInput) {
  struct Case {
    const char* content;
    const char* wantText;  // serialised document, or nullptr for "not valid JSON"
  };
  const Case cases[] = {
      {"null", "{}"},
      {" \n{\"b\":1,\"a\":{\"y\":[1,{\"d\":2,\"c\":3}],\"x\":null}}\n ", R"({"a":{"x":null,"y":[1,{"c":3,"d":2}]},"b":1})"},
      {R"({"a":1,"a":"two"})", R"({"a":"two"})"},
      {R"({"A":1,"a":2})", R"({"A":1,"a":2})"},
      {"[]", nullptr},
      {"\"s\"", nullptr},
      {"{\"a\":", nullptr},
      {"", nullptr},
      {"{} {}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::string path = put("c.json", c.content);
    // The path is reported as the caller spelled it.
    std::string spelled = dir_ + "//./c.json";
    auto r = shim::readJSON(spelled);
    if (c.wantText) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(shim::serializeDocument(*r), c.wantText);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), spelled + " is not valid JSON");
    }
  }
}

TEST_F(ReadJSON, FileErrorsNameOperationPathAndReason) {
  auto missing = shim::readJSON(dir_ + "/none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "open " + dir_ + "/none.json: no such file or directory");
  auto directory = shim::readJSON(dir_);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), "read " + dir_ + ": is a directory");
}

TEST(Serialise, NumbersKeptMembersSortedEscapesApplied) {
  const std::string in =
      "{\"process\":{\"env\":[\"A=1\"],\"cwd\":\"/\",\"args\":[\"sh\"]},"
      "\"n\":[18446744073709551615,1.0,1e3,-0.0,1E-7],"
      "\"s\":\"a<b&c>d / \\u2028\\u2029 \\u0001\\b\\f\\n\\r\\t\\\"\\\\ \xc3\xa9\","
      "\"t\":true,\"f\":false,\"z\":null,\"\xc3\xa9\":1,\"Z\":2}";
  EXPECT_EQ(shim::serializeDocument(parsed(in)),
            "{\"Z\":2,\"f\":false,\"n\":[18446744073709551615,1.0,1e3,-0.0,1E-7],"
            "\"process\":{\"args\":[\"sh\"],\"cwd\":\"/\",\"env\":[\"A=1\"]},"
            "\"s\":\"a\\u003cb\\u0026c\\u003ed / \\u2028\\u2029 \\u0001\\b\\f\\n\\r\\t\\\"\\\\ "
            "\xc3\xa9\",\"t\":true,\"z\":null,\"\xc3\xa9\":1}");
}

using WriteJSONAtomic = TempDir;

TEST_F(WriteJSONAtomic, ReplacesTheFileWithCompactTextAndLeavesNoTemporary) {
  std::string path = put("config.json", "{ \"old\": true }\n");
  ::chmod(path.c_str(), 0644);
  ASSERT_FALSE(shim::writeJSONAtomic(path, parsed(R"({"b":[1.50],"a":"x"})")));
  EXPECT_EQ(slurp(path), R"({"a":"x","b":[1.50]})");
  EXPECT_FALSE(fs::exists(path + ".zorv-shim"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST_F(WriteJSONAtomic, ReusesALeftoverTemporaryWithItsMode) {
  std::string path = put("config.json", "{}");
  std::string tmp = put("config.json.zorv-shim", "a much longer leftover from an earlier run");
  ::chmod(tmp.c_str(), 0640);
  ASSERT_FALSE(shim::writeJSONAtomic(path, parsed(R"({"a":1})")));
  EXPECT_EQ(slurp(path), R"({"a":1})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(WriteJSONAtomic, FailedRenameRemovesTheTemporaryAndKeepsTheTarget) {
  // A non-empty directory cannot be renamed over.
  std::string path = dir_ + "/config.json";
  fs::create_directory(path);
  put("config.json/keep", "x");
  auto err = shim::writeJSONAtomic(path, parsed("{}"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message,
            "rename " + path + ".zorv-shim " + path + ": is a directory");
  EXPECT_FALSE(fs::exists(path + ".zorv-shim"));
  EXPECT_EQ(slurp(path + "/keep"), "x");
}

TEST_F(WriteJSONAtomic, UncreatableTemporaryLeavesTheTargetAlone) {
  std::string path = put("config.json", "{ }");
  fs::create_directory(path + ".zorv-shim");
  auto err = shim::writeJSONAtomic(path, parsed("{}"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "open " + path + ".zorv-shim: is a directory");
  EXPECT_EQ(slurp(path), "{ }");
}

TEST(Annotations, Table) {
  struct Case {
    const char* doc;
    const char* want;  // value, or "!" + error
  };
  const Case cases[] = {
      {R"({})", ""},
      {R"({"annotations":{}})", ""},
      {R"({"annotations":{"k":"v","K":"w"}})", "v"},
      {R"({"annotations":{"k":""}})", ""},
      {R"({"annotations":null})", "!annotations is not an object"},
      {R"({"annotations":[]})", "!annotations is not an object"},
      {R"({"annotations":{"k":null}})", "!annotation is not a string"},
      {R"({"annotations":{"k":7}})", "!annotation is not a string"},
      {R"({"annotations":{"k":{}}})", "!annotation is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Document d = parsed(c.doc);
    auto notes = shim::annotations(d);
    std::string got;
    if (!notes) {
      got = "!" + notes.error();
    } else {
      auto v = shim::annotationValue(*notes, "k");
      got = v ? *v : "!" + v.error();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(SpecEnv, Table) {
  struct Case {
    const char* object;
    std::optional<EnvList> want;
    const char* error;
  };
  const Case cases[] = {
      {R"({})", std::nullopt, nullptr},
      {R"({"env":[]})", EnvList{}, nullptr},
      {R"({"env":["A=1","B","A=2"]})", EnvList{"A=1", "B", "A=2"}, nullptr},
      {R"({"env":null})", std::nullopt, "env is not an array"},
      {R"({"env":"A=1"})", std::nullopt, "env is not an array"},
      {R"({"env":["A=1",2]})", std::nullopt, "env is not an array of strings"},
      {R"({"env":[null]})", std::nullopt, "env is not an array of strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    auto r = shim::specEnv(parsed(c.object).object);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(MergeEnv, Table) {
  struct Case {
    std::optional<EnvList> env;
    Values values;
    std::optional<EnvList> want;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {std::nullopt, {}, std::nullopt, {}},
      {EnvList{}, {}, EnvList{}, {}},
      {std::nullopt, {{"A", "1"}}, EnvList{"A=1"}, {"A"}},
      {EnvList{"A=1", "B=2", "A=3"}, {{"A", "x"}}, EnvList{"A=1", "B=2", "A=x"}, {"A"}},
      {EnvList{"PATH", "X=1"}, {{"PATH", "/bin"}}, EnvList{"PATH", "X=1", "PATH=/bin"}, {"PATH"}},
      {EnvList{}, {{"Z", "1"}, {"M", "2"}}, EnvList{"M=2", "Z=1"}, {"M", "Z"}},
      {EnvList{"A=0", "B=2"}, {{"A", "1"}}, EnvList{"A=1", "B=2"}, {"A"}},
      {EnvList{"K=old"}, {{"K", "a=b"}, {"", "e"}}, EnvList{"K=a=b", "=e"}, {"", "K"}},
      {EnvList{"=x", "b=1"}, {{"", "y"}, {"a", "2"}}, EnvList{"=y", "b=1", "a=2"}, {"", "a"}},
      {EnvList{"Y=1"}, {{"Y", ""}, {"X", "v"}}, EnvList{"Y=", "X=v"}, {"X", "Y"}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    auto keys = shim::mergeEnv(c.env, c.values);
    EXPECT_EQ(c.env, c.want);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/b/config.json", "/b/config.json"},
      {"/b//./config.json", "/b/config.json"},
      {"/b/./", "/b"},
      {"/a/b/../config.json", "/a/config.json"},
      {"/../x", "/x"},
      {"a/../..", ".."},
      {"../../a/./b/..", "../../a"},
      {"./bundle/", "bundle"},
      {"a/b/../../..", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shim::cleanPath(in), want) << in;
  EXPECT_EQ(shim::joinPath("/b/", "config.json"), "/b/config.json");
  EXPECT_EQ(shim::joinPath("./b/./", "config.json"), "b/config.json");
}

}  // namespace
