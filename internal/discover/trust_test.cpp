// The server's legacy trust rule over Windows and Linux reports.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "discover/report.h"
#include "discover/trust_internal.h"

namespace quorvane::discover {
namespace {

constexpr std::string_view kLegacy = "msg.scan.untrusted.legacy";

TEST(LegacyDistrustTest, PathRules) {
  const struct {
    std::string_view name, platform;
    App app;
    std::string_view want;  // the path named, "" for no finding
  } kCases[] = {
      {"windows key below c:\\nginx\\", "windows-amd64",
       {.Kind = "nginx", .Source = "C:/Program Files/x.conf", .KeyFile = "C:\\Nginx\\conf\\k.pem"},
       "C:\\Nginx\\conf\\k.pem"},
      {"forward slashes count as backslashes", "windows-386", {.Kind = "apache", .Source = "c:/apache24/conf/httpd.conf"},
       "c:/apache24/conf/httpd.conf"},
      {"the first matching path in order", "windows-amd64",
       {.Kind = "nginx", .Source = "c:\\caddy\\Caddyfile", .CertFile = "c:\\nginx\\c.pem"}, "c:\\caddy\\Caddyfile"},
      {"nginx with a suffix", "windows-amd64", {.Kind = "nginx", .Source = "c:\\nginx-1.25\\conf\\nginx.conf"},
       "c:\\nginx-1.25\\conf\\nginx.conf"},
      {"tomcat prefix without backslash", "windows-amd64", {.Kind = "tomcat", .Source = "C:\\Tomcat9\\conf\\server.xml"},
       "C:\\Tomcat9\\conf\\server.xml"},
      {"a suggestion setting", "windows-amd64",
       {.Kind = "iis", .Source = "IIS", .Suggest = Suggestion{.Type = "pfx", .Config = {{"path", "C:\\xampp\\{name}.pfx"}}}},
       "C:\\xampp\\{name}.pfx"},
      {"command settings are no paths", "windows-amd64",
       {.Kind = "iis", .Source = "IIS", .Suggest = Suggestion{.Type = "pfx", .Config = {{"command", "c:\\nginx\\x.exe"}}}},
       ""},
      {"keycloak below a drive root", "windows-amd64", {.Kind = "tlsport", .CertFile = "D:\\Keycloak\\conf\\c.pem"},
       "D:\\Keycloak\\conf\\c.pem"},
      {"keycloak below c:\\opt", "windows-amd64", {.Kind = "tlsport", .CertFile = "c:\\opt\\keycloak\\c.pem"},
       "c:\\opt\\keycloak\\c.pem"},
      {"keycloak below d:\\opt is fine", "windows-amd64", {.Kind = "tlsport", .CertFile = "d:\\opt\\keycloak\\c.pem"}, ""},
      {"keycloak below :\\tools", "windows-amd64", {.Kind = "tlsport", .CertFile = "e:\\tools\\keycloak-24\\c.pem"},
       "e:\\tools\\keycloak-24\\c.pem"},
      {"only the first keycloak counts", "windows-amd64",
       {.Kind = "tlsport", .CertFile = "c:\\data\\keycloak\\x\\keycloak\\c.pem"}, ""},
      {"program files is trusted on windows", "windows-amd64",
       {.Kind = "nginx", .Source = "C:\\Program Files\\nginx\\conf\\nginx.conf"}, ""},
      {"the windows rules stay off on linux", "linux-amd64", {.Kind = "nginx", .Source = "c:\\nginx\\nginx.conf"}, ""},
      {"keycloak below /opt/", "linux-amd64", {.Kind = "keycloak", .Source = "/opt/keycloak/conf/keycloak.conf"}, ""},
      {"keycloak below /home/ on linux", "linux-amd64", {.Kind = "keycloak", .Source = "/home/kc/conf/keycloak.conf"},
       "/home/kc/conf/keycloak.conf"},
      {"keycloak below /home/ on windows too", "windows-amd64", {.Kind = "keycloak", .Source = "/home/kc/keycloak.conf"},
       "/home/kc/keycloak.conf"},
      {"keycloak in program files", "windows-amd64",
       {.Kind = "keycloak", .Source = "C:\\Program Files\\Keycloak\\conf\\keycloak.conf"}, ""},
      {"keycloak without source", "linux-arm64", {.Kind = "keycloak"}, ""},
  };
  for (auto c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = legacyDistrust(c.platform, c.app);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << got->msg.String();
      continue;
    }
    ASSERT_TRUE(got);
    ASSERT_EQ(got->msg.Msgs().size(), 1u);
    EXPECT_EQ(got->msg.Msgs()[0].Key, kLegacy);
    EXPECT_EQ(got->msg.Msgs()[0].Args, std::vector<std::string>{std::string(c.want)});
  }
}

TEST(LegacyDistrustTest, WindowsReloadCommandsBecomeAbsoluteOrDistrusted) {
  App relative{.Kind = "nginx",
               .Source = "D:\\web\\nginx\\conf\\nginx.conf",
               .Suggest = Suggestion{.Type = "nginx",
                                     .Config = {{"reload_command", "Set-Location 'D:\\web\\nginx'; .\\nginx.exe -s reload"},
                                                {"cert_path", "D:\\web\\nginx\\conf\\{name}.pem"}}}};
  EXPECT_FALSE(legacyDistrust("windows-amd64", relative));
  const auto& cmd = relative.Suggest->Config.at("reload_command");
  EXPECT_EQ(cmd.find(".\\"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("nginx.exe"), std::string::npos) << cmd;

  App other{.Kind = "nginx",
            .Source = "D:\\web\\nginx\\conf\\nginx.conf",
            .Suggest = Suggestion{.Type = "nginx", .Config = {{"restart_command", "cd D:\\app; .\\restart.cmd"}}}};
  auto got = legacyDistrust("windows-amd64", other);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->msg.Msgs()[0].Args, std::vector<std::string>{"D:\\web\\nginx\\conf\\nginx.conf"});

  App on_linux = other;
  EXPECT_FALSE(legacyDistrust("linux-amd64", on_linux));
  EXPECT_EQ(on_linux.Suggest->Config, other.Suggest->Config);
}

TEST(EnforceTrustTest, MarksOnlyReportsWithoutTrustCheck) {
  App below_nginx{.Kind = "nginx", .Source = "C:\\Program Files\\x.conf", .KeyFile = "c:\\nginx\\conf\\k.pem"};
  App judged{.Kind = "nginx", .KeyFile = "c:\\nginx\\conf\\k.pem", .Untrusted = true, .UntrustedReason = "own",
             .UntrustedMsg = i18n::TextOf("msg.scan.untrusted.everyone")};
  App fine{.Kind = "iis", .Source = "IIS"};
  Report r{.Platform = "windows-amd64", .Apps = {below_nginx, judged, fine}};

  Report checked = r;
  checked.TrustChecked = true;
  checked.EnforceTrust();
  EXPECT_EQ(checked, (Report{.Platform = "windows-amd64", .Apps = {below_nginx, judged, fine}, .TrustChecked = true}));

  r.EnforceTrust();
  EXPECT_TRUE(r.Apps[0].Untrusted);
  EXPECT_EQ(r.Apps[0].UntrustedMsg.Encode(), R"([{"k":"msg.scan.untrusted.legacy","a":["c:\\nginx\\conf\\k.pem"]}])");
  EXPECT_EQ(r.Apps[0].UntrustedReason,
            "this agent does not check yet who can change c:\\nginx\\conf\\k.pem, and on many systems every user can "
            "create such a folder. Update the agent and scan again");
  EXPECT_EQ(r.Apps[1], judged) << "an earlier finding stays";
  EXPECT_FALSE(r.Apps[2].Untrusted);

  Report linux_report{.Platform = "linux-amd64", .Apps = {App{.Kind = "nginx", .Source = "/etc/nginx/nginx.conf"},
                                                          App{.Kind = "keycloak", .Source = "/home/kc/kc.conf"}}};
  linux_report.EnforceTrust();
  EXPECT_FALSE(linux_report.Apps[0].Untrusted);
  EXPECT_TRUE(linux_report.Apps[1].Untrusted);
}

}  // namespace
}  // namespace quorvane::discover
