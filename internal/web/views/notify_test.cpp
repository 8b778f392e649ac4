#include "web/views/notify.h"

#include <gtest/gtest.h>

#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using testing::Lang;

std::map<std::string, bool> Problems() {
  std::map<std::string, bool> e;
  for (auto p : kProblemEvents) e[std::string(p)] = true;
  return e;
}

TEST(TargetFormTest, Preset) {
  auto with = [](std::initializer_list<std::pair<const std::string, bool>> extra) {
    auto e = Problems();
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  };
  auto five = Problems();
  five.erase("crl_failed");
  const struct {
    std::string_view name;
    std::map<std::string, bool> events;
    std::string_view want;
  } kCases[] = {
      {.name = "six problems and issued", .events = with({{"issued", true}}), .want = "all"},
      {.name = "renewed counts as issued", .events = with({{"renewed", true}}), .want = "all"},
      {.name = "six problems", .events = Problems(), .want = "problems"},
      {.name = "issued switched off", .events = with({{"issued", false}}), .want = "problems"},
      {.name = "five of six", .events = five, .want = "custom"},
      {.name = "one problem off", .events = with({{"expiring", false}, {"issued", true}}), .want = "custom"},
      {.name = "nothing", .events = {}, .want = "custom"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TriggerPreset(c.events), c.want);
    EXPECT_EQ((TargetForm{.Events = c.events}).Preset(), c.want);
  }
}

TEST(TargetFormTest, NewChannelDefaults) {
  auto f = NewTargetForm(Lang("de"), true, "certs.example.test:8443", "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(f.New);
  EXPECT_EQ(f.ID, "");
  EXPECT_EQ(f.Type, "email");
  EXPECT_TRUE(f.Enabled);
  EXPECT_EQ(f.Language, "de");
  EXPECT_EQ(f.BaseURL, "https://certs.example.test:8443");
  const std::map<std::string, std::string> want = {
      {"email.provider", "own"},  {"email.port", "25"},          {"email.tls", "auto"},
      {"teams.logo", "true"},     {"webhook.format", "generic"}, {"prtg.mode", "pull"},
      {"prtg.domains", "true"},   {"prtg.pull_key", "0123456789abcdef0123456789abcdef"},
      {"prtg.warn_days", "14"},   {"prtg.error_days", "7"},
  };
  EXPECT_EQ(f.Values, want);
  EXPECT_EQ(f.Events, Problems());
  EXPECT_EQ(f.Preset(), "problems");

  auto plain = NewTargetForm(base::Context::Background(), false, "10.0.0.1", "k");
  EXPECT_EQ(plain.Language, "en");
  EXPECT_EQ(plain.BaseURL, "http://10.0.0.1");
  EXPECT_EQ(NewTargetForm(Lang("fr"), false, "h", "k").Language, "en");
}

}  // namespace
}  // namespace quorvane::web::views
