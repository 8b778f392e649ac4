// The deploy presets of links: the picker's query and the fields a link may
// fill.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "httpd/exchange_testing.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "web/certs/presets.h"

namespace quorvane::web {
namespace {

TEST(PickerQueryTest, KeepsTheAgentTheAppAndTheFirstScan) {
  const struct {
    std::string_view query, want;
  } kCases[] = {
      {"app=2&scan=1768046400123456789", "agent=a%2F1&app=2&scan=1768046400123456789"},
      {"app=2", "agent=a%2F1&app=2&scan="},
      {"app=2&scan=", "agent=a%2F1&app=2&scan="},
      {"app=2&app=5&scan=1&scan=9&type=nginx&c.cert_path=x", "agent=a%2F1&app=2&scan=1"},
      {"scan=5", "agent=a%2F1"},
      {"app=&scan=5", "agent=a%2F1"},
      {"app=2&scan=%zz", "agent=a%2F1"},
      {"", "agent=a%2F1"},
      {"app=a+b", "agent=a%2F1&app=a+b&scan="},
  };
  for (const auto& c : kCases) EXPECT_EQ(pickerQuery("a/1", c.query), c.want) << c.query;
}

std::optional<views::DeployPreset> PresetOf(std::string target) {
  std::optional<views::DeployPreset> got;
  httpd::ServeForTest(
      [&](httpd::Request& r, httpd::Response& w) {
        got = presetFrom(r);
        w.WriteHeader(204);
      },
      {.Target = std::move(target)});
  return got;
}

TEST(PresetFromTest, TakesOnlyPlainFieldsOfOfferedTypes) {
  const struct {
    std::string_view name, target;
    std::optional<views::DeployPreset> want;
  } kCases[] = {
      {"withdrawn type", "/x?type=fortigate&agent=a1&c.host=fw", std::nullopt},
      {"unknown type", "/x?type=nope&agent=a1", std::nullopt},
      {"type in another case", "/x?type=NGINX", std::nullopt},
      {"neither type nor agent", "/x?c.cert_path=/a", std::nullopt},
      {"agent only", "/x?agent=a1&c.cert_path=/a", views::DeployPreset{.AgentID = "a1"}},
      {"plain fields, no secret, no command, no foreign keys, no empty values",
       "/x?type=tomcat&agent=a1&c.keystore_path=/opt/ks.p12&c.keystore_password=pw&c.reload_command=rm+-rf&c.alias="
       "&c.cert_path=/etc/x&c.format=jks&c.format=pkcs12",
       views::DeployPreset{.Type = "tomcat", .AgentID = "a1", .Config = {{"keystore_path", "/opt/ks.p12"}, {"format", "jks"}}}},
      {"without agent", "/x?type=pfx&c.path=C:%5Ccerts&c.password=pw",
       views::DeployPreset{.Type = "pfx", .Config = {{"path", "C:\\certs"}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = PresetOf(std::string(c.target));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Type, c.want->Type);
    EXPECT_EQ(got->AgentID, c.want->AgentID);
    EXPECT_EQ(got->Config, c.want->Config);
    EXPECT_FALSE(got->FromScan);
  }
  EXPECT_FALSE(catalogFields("fortigate"));
  ASSERT_TRUE(catalogFields("nginx"));
  EXPECT_EQ(catalogFields("nginx")->front().Key, "cert_path");
}

}  // namespace
}  // namespace quorvane::web
