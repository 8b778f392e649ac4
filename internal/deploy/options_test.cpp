#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deploy/deploy_internal.h"

namespace quorvane::deploy {
namespace {

TEST(OptionsTest, TextOnlyFromStrings) {
  const Options o = {{"s", "x"}, {"empty", ""}, {"n", 5}, {"b", true}, {"l", {"x"}}};
  EXPECT_EQ(textOption(o, "s"), "x");
  EXPECT_EQ(textOption(o, "empty"), "");
  for (const char* key : {"n", "b", "l", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(textOption(o, key), std::nullopt);
    EXPECT_EQ(textValue(o, key), "");
  }
  EXPECT_EQ(textOption(Options(), "s"), std::nullopt);
  EXPECT_EQ(textOption(Options::array({1}), "s"), std::nullopt);
}

TEST(OptionsTest, IntValue) {
  const struct {
    std::string_view name;
    Options value;
    long long want;
  } kCases[] = {
      {.name = "whole number", .value = 443, .want = 443},
      {.name = "negative", .value = -5, .want = -5},
      {.name = "float keeps its integer part", .value = 30.9, .want = 30},
      {.name = "negative float", .value = -2.7, .want = -2},
      {.name = "text", .value = "443", .want = 443},
      {.name = "text with trailing blank", .value = "443 ", .want = 443},
      {.name = "text with letters after", .value = "443abc", .want = 443},
      {.name = "text with leading blank", .value = " 8443", .want = 8443},
      {.name = "letters only", .value = "abc", .want = 7},
      {.name = "empty text", .value = "", .want = 7},
      {.name = "boolean", .value = true, .want = 7},
      {.name = "list", .value = Options::array({1}), .want = 7},
      {.name = "huge float", .value = 1e300, .want = 7},
      {.name = "overflowing text", .value = "99999999999999999999", .want = 7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(intValue(Options{{"k", c.value}}, "k", 7), c.want);
  }
  EXPECT_EQ(intValue(Options::object(), "k", 7), 7);
  EXPECT_EQ(intValue(Options(), "k", 7), 7);
}

TEST(OptionsTest, Switches) {
  const struct {
    std::string_view name;
    Options value;
    bool no, yes, on;
  } kCases[] = {
      {.name = "No with blanks", .value = "  No ", .no = true, .yes = false, .on = false},
      {.name = "nein", .value = "nein", .no = true, .yes = false, .on = false},
      {.name = "OFF", .value = "OFF", .no = true, .yes = false, .on = false},
      {.name = "0", .value = "0", .no = true, .yes = false, .on = false},
      {.name = "false text", .value = "false", .no = true, .yes = false, .on = false},
      {.name = "boolean false", .value = false, .no = false, .yes = false, .on = false},
      {.name = "boolean true", .value = true, .no = false, .yes = false, .on = true},
      {.name = "Ja", .value = " Ja", .no = false, .yes = true, .on = false},
      {.name = "yes", .value = "yes", .no = false, .yes = true, .on = true},
      {.name = "True capitalised", .value = "True", .no = false, .yes = true, .on = false},
      {.name = "on", .value = "on", .no = false, .yes = true, .on = true},
      {.name = "1", .value = "1", .no = false, .yes = true, .on = true},
      {.name = "number 1", .value = 1, .no = false, .yes = false, .on = false},
      {.name = "yes with blank", .value = "yes ", .no = false, .yes = true, .on = false},
      {.name = "other text", .value = "maybe", .no = false, .yes = false, .on = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Options o = {{"k", c.value}};
    EXPECT_EQ(isNo(o, "k"), c.no);
    EXPECT_EQ(isYes(o, "k"), c.yes);
    EXPECT_EQ(isOn(o, "k"), c.on);
  }
  EXPECT_FALSE(isNo(Options::object(), "k"));
  EXPECT_FALSE(isYes(Options(), "k"));
  EXPECT_FALSE(isOn(Options(), "k"));
}

}  // namespace
}  // namespace quorvane::deploy
