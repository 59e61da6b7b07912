// Tests of the JSON reader, writer and quoting.
#include "common/json.hpp"
#include "common/log_quote.hpp"

#include <pthread.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace json = common::json;
using namespace std::string_literals;

namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

common::status scanAll(std::string_view s) {
  json::scanned out;
  return json::scan(s, out);
}

std::string compact(std::string_view raw) {
  std::string out;
  auto err = json::appendCompact(out, raw);
  return err.failed() ? "error: " + err.error() : out;
}

}  // namespace

TEST(JsonRead, AcceptsEveryKindOfValue) {
  const char* cases[] = {
      "null", "true", "false", "0", "-0", "18446744073709551615", "123456789012345678901",
      "1.0", "1e3", "-1.5E+10", "2e-7", R"("")", R"("a\"\\\/\b\f\n\r\t\u00e9")", "[]", "{}",
      R"({"a":[1,{"b":null}],"c":"d"})", " \t\r\n[ 1 , 2 ] \n", R"("\ud83d\ude00")",
  };
  for (const char* c : cases) {
    EXPECT_TRUE(scanAll(c).ok()) << c;
    json::value v;
    EXPECT_TRUE(json::parse(c, v).ok()) << c;
  }
}

TEST(JsonRead, RejectsMalformedInput) {
  struct testCase {
    std::string input;
    std::string message;
  };
  const testCase cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"01", "invalid character '1' after top-level value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"1.e5", "invalid character 'e' in numeric literal"},
      {"1e", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in string escape code"},
      {"nul1", "invalid character '1' in literal"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"[]]", "invalid character ']' after top-level value"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value"},
      {"\f1", "invalid character '\\x0c' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto scanned = scanAll(c.input);
    ASSERT_TRUE(scanned.failed()) << c.input;
    EXPECT_EQ(scanned.error(), c.message) << c.input;
    json::value v;
    auto parsed = json::parse(c.input, v);
    ASSERT_TRUE(parsed.failed()) << c.input;
    EXPECT_EQ(parsed.error(), c.message) << c.input;
    EXPECT_EQ(compact(c.input), "error: " + c.message) << c.input;
  }
}

// A document nested to the limit is built, replaced, copied away and destroyed on a thread
// with a small stack: taking it apart must not recurse per level.
TEST(JsonDocument, NestedToTheLimitIsDestroyedOnASmallStack) {
  struct scanJob {
    bool done = false;
  } job;
  auto body = [](void* arg) -> void* {
    for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
      std::string text;
      if (open == '[') {
        text = nested(json::kMaxDepth);
      } else {
        // One level short of the limit: each level also holds an array.
        for (std::size_t i = 1; i < json::kMaxDepth; ++i) text += "{\"a\":[1],\"b\":";
        text += "null" + std::string(json::kMaxDepth - 1, '}');
      }
      {
        json::value v;
        if (json::parse(text, v).failed()) return nullptr;
        json::value moved = std::move(v);
        moved = json::value::makeString("replaced");  // the old tree goes here
      }
      json::value again;
      if (json::parse(text, again).failed()) return nullptr;
      // and here, at the end of the scope
    }
    static_cast<scanJob*>(arg)->done = true;
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, body, &job), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.done);
}

TEST(JsonRead, DepthLimit) {
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    auto doc = [&](std::size_t depth) {
      if (open == '[') return nested(depth);
      std::string s;
      for (std::size_t i = 0; i < depth; ++i) s += i + 1 == depth ? "{" : "{\"a\":";
      return s + std::string(depth, '}');
    };
    const std::string ok = doc(json::kMaxDepth);
    EXPECT_TRUE(scanAll(ok).ok());
    json::value v;
    EXPECT_TRUE(json::parse(ok, v).ok());
    EXPECT_EQ(json::serialize(v), ok);
    EXPECT_EQ(compact(ok), ok);

    const std::string deep = doc(json::kMaxDepth + 1);
    EXPECT_EQ(scanAll(deep).error(), "exceeded max depth");
    EXPECT_EQ(json::parse(deep, v).error(), "exceeded max depth");
    EXPECT_EQ(compact(deep), "error: exceeded max depth");
  }
  // Far past the limit, including unterminated: an error, not a stack overflow.
  const std::string huge(1'000'000, '[');
  EXPECT_EQ(scanAll(huge).error(), "exceeded max depth");
  json::value v;
  EXPECT_EQ(json::parse(huge, v).error(), "exceeded max depth");
  EXPECT_EQ(compact(huge), "error: exceeded max depth");
}

TEST(JsonScan, TopObjectMembersWithRawSpans) {
  const std::string line = " {\"request\" : \"get\", \"id\":\"7\",\n \"fields\": { \"a\" : [1, 2.50] },"
                           "\"id\":null, \"n\":18446744073709551615}\r\n";
  json::scanned s;
  ASSERT_TRUE(json::scan(line, s).ok());
  EXPECT_EQ(s.kind, json::valueKind::object);
  EXPECT_EQ(s.raw, line.substr(1, line.size() - 3));
  EXPECT_EQ(s.end, line.size() - 2);
  ASSERT_EQ(s.members.size(), 5u);
  const std::pair<const char*, const char*> expected[] = {
      {"request", "\"get\""}, {"id", "\"7\""}, {"fields", "{ \"a\" : [1, 2.50] }"},
      {"id", "null"},        {"n", "18446744073709551615"}};
  const json::valueKind kinds[] = {json::valueKind::string, json::valueKind::string, json::valueKind::object,
                              json::valueKind::null, json::valueKind::number};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(s.members[i].name, expected[i].first);
    EXPECT_EQ(s.members[i].raw, expected[i].second);
    EXPECT_EQ(s.members[i].kind, kinds[i]);
  }
  // The later duplicate wins the lookup, and a null stays visible as null.
  ASSERT_NE(json::findFolded(s, "id"), nullptr);
  EXPECT_EQ(json::findFolded(s, "id")->raw, "null");
  EXPECT_EQ(json::findFolded(s, "missing"), nullptr);
}

TEST(JsonScan, ScalarTopAndMemberNamesDecoded) {
  json::scanned s;
  ASSERT_TRUE(json::scan("  \"x\\u0041\"  ", s).ok());
  EXPECT_EQ(s.kind, json::valueKind::string);
  EXPECT_EQ(s.raw, "\"x\\u0041\"");
  EXPECT_TRUE(s.members.empty());
  EXPECT_EQ(json::decodeString(s.raw), "xA");

  ASSERT_TRUE(json::scan(R"({"a\u0062\n":1,"\u00e9":2})", s).ok());
  EXPECT_EQ(s.members[0].name, "ab\n");
  EXPECT_EQ(s.members[1].name, "\xC3\xA9");
}

TEST(JsonScan, TrailingIgnoreStopsAfterFirstValue) {
  json::scanned s;
  const std::string body = "{\"HostConfig\":{}}\n{garbage";
  ASSERT_TRUE(json::scan(body, s, json::trailingRule::ignore).ok());
  EXPECT_EQ(s.raw, "{\"HostConfig\":{}}");
  EXPECT_EQ(s.end, 17u);
  ASSERT_TRUE(json::scan(body, s).failed());
  // The first value must still be complete and valid.
  EXPECT_TRUE(json::scan("{\"a\":", s, json::trailingRule::ignore).failed());
  EXPECT_TRUE(json::scan("", s, json::trailingRule::ignore).failed());
  EXPECT_TRUE(json::scan("123", s, json::trailingRule::ignore).ok());
}

TEST(JsonDecode, ReplacementCharacterForBadUtf8AndLoneSurrogates) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct testCase {
    std::string raw, decoded;
  };
  const testCase cases[] = {
      {R"("\ud800")", fffd},
      {R"("\udc00")", fffd},
      {R"("a\ud800b")", "a" + fffd + "b"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("\u0000")", "\0"s},
      {"\"\xFF\"", fffd},
      {"\"a\xC3\"", "a" + fffd},
      {"\"\xE2\x82\"", fffd + fffd},
      {"\"\xC0\xAF\"", fffd + fffd},               // overlong
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},    // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\"\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    json::scanned s;
    ASSERT_TRUE(json::scan(c.raw, s).ok()) << c.raw;
    EXPECT_EQ(json::decodeString(s.raw), c.decoded) << c.raw;
    json::value v;
    ASSERT_TRUE(json::parse(c.raw, v).ok());
    EXPECT_EQ(v.text, c.decoded) << c.raw;
  }
}

TEST(JsonFold, RecordNamesMatchBySimpleCaseFolding) {
  struct testCase {
    std::string name, record;
    bool match;
  };
  const testCase cases[] = {
      {"id", "id", true},
      {"ID", "id", true},
      {"Request", "request", true},
      {"REQUEST", "request", true},
      {"\xC5\xBF" "tate", "state", true},         // U+017F long s
      {"bundle", "bundle", true},
      {"\xE2\x84\xAA" "ind", "kind", true},       // U+212A Kelvin sign
      {"\xE2\x84\xAA" "ind", "sind", false},
      {"\xC5\xBF" "ind", "kind", false},
      {"i d", "id", false},
      {"idx", "id", false},
      {"i", "id", false},
      {"", "id", false},
      {"\xC4\xB0" "d", "id", false},              // U+0130 has no simple folding to i
      {"composition_FAILED", "composition_failed", true},
  };
  for (const auto& c : cases) EXPECT_EQ(json::foldEquals(c.name, c.record), c.match) << c.name;

  json::scanned s;
  ASSERT_TRUE(json::scan(R"({"Bundle":"/a","other":1,"BUNDLE":"/b","bundlex":"/c"})", s).ok());
  ASSERT_NE(json::findFolded(s, "bundle"), nullptr);
  EXPECT_EQ(json::findFolded(s, "bundle")->raw, "\"/b\"");
}

TEST(JsonDocument, KeepsNumbersAndOrdersMembers) {
  const std::string input = R"( { "z": 1.0, "a": [1e3, 18446744073709551615, -0.0, 12345678901234567890123],
      "m": {"y": true, "b": null, "a": false}, "a": "later", "\u00e9": "x", "B": "<&>" } )";
  json::value v;
  ASSERT_TRUE(json::parse(input, v).ok());
  ASSERT_TRUE(v.isObject());
  EXPECT_EQ(v.object.at("a").text, "later");
  EXPECT_EQ(v.object.at("z").kind, json::valueKind::number);
  EXPECT_EQ(json::serialize(v),
            R"({"B":"\u003c\u0026\u003e","a":"later","m":{"a":false,"b":null,"y":true},"z":1.0,)"
            "\"\xC3\xA9\":\"x\"}");

  ASSERT_TRUE(json::parse("[1.0,1e3,18446744073709551615,{\"k\":[]},\"\"]", v).ok());
  EXPECT_EQ(json::serialize(v), "[1.0,1e3,18446744073709551615,{\"k\":[]},\"\"]");
  ASSERT_TRUE(json::parse(" null ", v).ok());
  EXPECT_TRUE(v.isNull());
  EXPECT_EQ(json::serialize(v), "null");
}

TEST(JsonDocument, FailedParseLeavesEmptyValue) {
  json::value v = json::value::makeString("old");
  EXPECT_TRUE(json::parse(R"({"a":[1,2,{"b":)", v).failed());
  EXPECT_TRUE(v.isNull());
}

TEST(JsonWrite, StringEscapes) {
  struct testCase {
    std::string in, out;
  };
  const testCase cases[] = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x7f"s, "\"\\u0001\\u001f\x7f\""},
      {"\0"s, R"("\u0000")"},
      {"\x1b", R"("\u001b")"},
      {"a<b&c>d", R"("a\u003cb\u0026c\u003ed")"},
      {"/", R"("/")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xFF", R"("\ufffd")"},
      {"a\xE2\x82", R"("a\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::appendString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonCompact, ReEmitsRawValues) {
  struct testCase {
    std::string raw, out;
  };
  const testCase cases[] = {
      {R"({"a": 1})", R"({"a":1})"},
      {" \r\n\t[ 1 , { } , [ ] ]\n ", "[1,{},[]]"},
      {R"({"n" : 12345678901234567890})", R"({"n":12345678901234567890})"},
      {"[1.0, 1e3, -0.5E-7]", "[1.0,1e3,-0.5E-7]"},
      {R"("a<b>&c")", R"("a\u003cb\u003e\u0026c")"},
      {R"("line\nbreak \u003c \/ \"")", R"("line\nbreak \u003c \/ \"")"},
      {R"(" spaced  out ")", R"(" spaced  out ")"},
      {"\"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x82\xAC\"", "\"\\u2028|\\u2029|\xE2\x82\xAC\""},
      {"\"\xFF\xE2\"", "\"\xFF\xE2\""},
      {"null", "null"},
      {"", "error: unexpected end of JSON input"},
      {" \n ", "error: unexpected end of JSON input"},
      {"{} {}", "error: invalid character '{' after top-level value"},
      {"1 2", "error: invalid character '2' after top-level value"},
      {"hello", "error: invalid character 'h' looking for beginning of value"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.raw), c.out) << c.raw;

  std::string out = "prefix:";
  ASSERT_TRUE(json::appendCompact(out, "[ 1 ]").ok());
  EXPECT_EQ(out, "prefix:[1]");
}

TEST(JsonQuote, LogSafeQuoting) {
  struct testCase {
    std::string in, out;
  };
  const testCase cases[] = {
      {"", R"("")"},
      {"web-1", R"("web-1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"a\nb", R"("a\nb")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1b\x7f"s, R"("\x01\x1b\x7f")"},
      {"\0"s, R"("\x00")"},
      {"\xFF\xC3", R"("\xff\xc3")"},
      {"\xC2\x80\xC2\x9F", R"("\u0080\u009f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF\xC2\xAD", R"("\u2028\u2029\ufeff\u00ad")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5", "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5\""},
      {"<&> /", R"("<&> /")"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::logQuote(c.in), c.out) << c.in;
}
