// Tests of the runtime documents and their environment merge.
#include "shim/document.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/fd.hpp"

namespace {

namespace fs = std::filesystem;
using shim::document;
using shim::envList;
using shim::envValues;
using common::uniqueFd;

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

document parsed(const std::string& text) {
  document d;
  EXPECT_TRUE(common::json::parse(text, d).ok()) << text;
  return d;
}

using ReadJSON = TempDir;

TEST_F(ReadJSON, ReadsObjectsAndNullAndNamesThePathOnBadInput) {
  struct testCase {
    const char* content;
    const char* wantText;  // serialised document, or nullptr for "not valid JSON"
  };
  const testCase cases[] = {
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

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(WriteJSONAtomic, ReplacesTheFileKeepingItsModeAndOwner) {
  std::string path = put("config.json", "{ \"old\": true }\n");
  ASSERT_EQ(::chown(path.c_str(), 1000, 1001), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(shim::writeJSONAtomic(path, parsed(R"({"b":[1.50],"a":"x"})")).ok());
  EXPECT_EQ(slurp(path), R"({"a":"x","b":[1.50]})");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"config.json"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before.st_ino) << "written in place, not renamed";
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1001u);
}

TEST_F(WriteJSONAtomic, NeverWritesThroughWhatIsPlantedBesideTheFile) {
  std::string path = put("config.json", "{}");
  std::string outside = put("outside", "precious");
  // The old fixed name as a link out of the bundle and as a FIFO, and a leftover name of a live
  // writer (its lock held): none is opened for writing, none is removed.
  ASSERT_EQ(::symlink(outside.c_str(), (path + ".zorv-shim").c_str()), 0);
  ASSERT_EQ(::mkfifo((path + ".zorv-shim.77").c_str(), 0600), 0);
  std::string busy = put("config.json.zorv-shim.78", "being written");
  uniqueFd lock(::open(busy.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  // What a killed writer left, under another id and under this process's own.
  put("config.json.zorv-shim.79", "half");
  put("config.json.zorv-shim." + std::to_string(::getpid()), "half");
  ASSERT_TRUE(shim::writeJSONAtomic(path, parsed(R"({"a":1})")).ok());
  EXPECT_EQ(slurp(path), R"({"a":1})");
  EXPECT_EQ(slurp(outside), "precious");
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"config.json", "config.json.zorv-shim",
                                                   "config.json.zorv-shim.77",
                                                   "config.json.zorv-shim.78", "outside"}));
}

TEST_F(WriteJSONAtomic, FailedRenameRemovesTheTemporaryAndKeepsTheTarget) {
  // A non-empty directory cannot be renamed over.
  std::string path = dir_ + "/config.json";
  fs::create_directory(path);
  put("config.json/keep", "x");
  auto err = shim::writeJSONAtomic(path, parsed("{}"));
  ASSERT_TRUE(err.failed());
  std::string tmp = path + ".zorv-shim." + std::to_string(::getpid());
  EXPECT_EQ(err.error(), "rename " + tmp + " " + path + ": is a directory");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"config.json"});
  EXPECT_EQ(slurp(path + "/keep"), "x");
}

TEST_F(WriteJSONAtomic, UncreatableTemporaryIsReportedWithItsName) {
  std::string path = dir_ + "/gone/config.json";
  auto err = shim::writeJSONAtomic(path, parsed("{}"));
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.error(), "open " + path + ".zorv-shim." + std::to_string(::getpid()) +
                              ": no such file or directory");
}

TEST(Annotations, Table) {
  struct testCase {
    const char* doc;
    const char* want;  // value, or "!" + error
  };
  const testCase cases[] = {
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
    document d = parsed(c.doc);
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
  struct testCase {
    const char* object;
    std::optional<envList> want;
    const char* error;
  };
  const testCase cases[] = {
      {R"({})", std::nullopt, nullptr},
      {R"({"env":[]})", envList{}, nullptr},
      {R"({"env":["A=1","B","A=2"]})", envList{"A=1", "B", "A=2"}, nullptr},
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
  struct testCase {
    std::optional<envList> env;
    envValues values;
    std::optional<envList> want;
    std::vector<std::string> keys;
  };
  const testCase cases[] = {
      {std::nullopt, {}, std::nullopt, {}},
      {envList{}, {}, envList{}, {}},
      {std::nullopt, {{"A", "1"}}, envList{"A=1"}, {"A"}},
      {envList{"A=1", "B=2", "A=3"}, {{"A", "x"}}, envList{"A=1", "B=2", "A=x"}, {"A"}},
      {envList{"PATH", "X=1"}, {{"PATH", "/bin"}}, envList{"PATH", "X=1", "PATH=/bin"}, {"PATH"}},
      {envList{}, {{"Z", "1"}, {"M", "2"}}, envList{"M=2", "Z=1"}, {"M", "Z"}},
      {envList{"A=0", "B=2"}, {{"A", "1"}}, envList{"A=1", "B=2"}, {"A"}},
      {envList{"K=old"}, {{"K", "a=b"}, {"", "e"}}, envList{"K=a=b", "=e"}, {"", "K"}},
      {envList{"=x", "b=1"}, {{"", "y"}, {"a", "2"}}, envList{"=y", "b=1", "a=2"}, {"", "a"}},
      {envList{"Y=1"}, {{"Y", ""}, {"X", "v"}}, envList{"Y=", "X=v"}, {"X", "Y"}},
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
