#include "agentsetup/yaml.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>

namespace quorvane::agentsetup {
namespace {

TEST(QuoteYAMLTest, EscapesWhatCouldEndTheScalar) {
  const struct {
    std::string_view name;
    std::string in, want;
  } kCases[] = {
      {.name = "plain", .in = "https://example.test:8443", .want = "\"https://example.test:8443\""},
      {.name = "empty", .in = "", .want = "\"\""},
      {.name = "quote and backslash", .in = "a\"b\\c", .want = "\"a\\\"b\\\\c\""},
      {.name = "line breaks", .in = "a\r\nb", .want = "\"a\\r\\nb\""},
      {.name = "other controls", .in = std::string("a\0b\x1b\x7f", 5), .want = "\"a\\x00b\\x1B\\x7F\""},
      {.name = "c1 control", .in = "a\xc2\x85z", .want = "\"a\\x85z\""},
      {.name = "unicode line separator", .in = "a\xe2\x80\xa8z", .want = "\"a\\u2028z\""},
      {.name = "printable unicode stays", .in = "m\xc3\xbcnchen", .want = "\"m\xc3\xbcnchen\""},
      {.name = "invalid UTF-8", .in = "a\xff", .want = "\"a\xef\xbf\xbd\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteYAML(c.in), c.want);
  }
}

TEST(QuoteYAMLTest, ParsesBackToTheSameValue) {
  const std::string kValues[] = {
      "https://h\"\n  server_ca_fingerprint: \"sha256:00\n",
      "x\\\"y\t#not a comment: [a, b] {c: d} &anchor *alias",
      std::string("nul\0inside", 10),
      "unicode \xc3\xa4\xe2\x80\xa9 end",
      "' single ' quotes '",
      std::string(10 * 1024, 'q'),
  };
  for (const auto& v : kValues) {
    SCOPED_TRACE(v.substr(0, 40));
    YAML::Node doc = YAML::Load("key: " + QuoteYAML(v) + "\nother: 1\n");
    ASSERT_TRUE(doc.IsMap());
    EXPECT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc["key"].as<std::string>(), v);
  }
}

}  // namespace
}  // namespace quorvane::agentsetup
