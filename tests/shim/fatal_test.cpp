// Tests of the fatal exit's runtime log record.
#include "shim/fatal.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LogTime, Rfc3339Utc) {
  struct testCase {
    std::timespec t;
    const char* want;
  };
  const testCase cases[] = {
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

}  // namespace
