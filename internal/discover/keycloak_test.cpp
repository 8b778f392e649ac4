// Keycloak homes from services, listening processes and installation
// folders, on a Linux root and a simulated Windows host.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/keycloak_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"
#include "discover/windows_testing.h"
#include "winacl/sim_fixture_testing.h"

namespace quorvane::discover {
namespace {

using testing::kWebThumb;
using testing::kRegHeader;
using testing::RegKey;
using testing::ScanKinds;
using testing::SuggestConf;
using testing::Testdata;
using testing::TestRoot;

// Accounts by process id; a process is trusted unless its account is in
// the rejected list.
class fakeTruster final : public truster {
 public:
  std::map<int, std::string> accounts;
  std::vector<std::string> rejected;
  std::optional<distrust> check(env&, std::string_view, const std::vector<std::string>&) override { return {}; }
  std::string owner(env&, std::string_view) override { return ""; }
  std::pair<std::string, bool> process(env&, const listener& l) override {
    const std::string a = accounts[l.PID];
    return {a, std::find(rejected.begin(), rejected.end(), a) == rejected.end()};
  }
};

void Home(const TestRoot& root, const std::string& dir, const std::string& conf, std::string_view script = "kc.sh") {
  root.File(dir + "/bin/" + std::string(script), "#!/bin/sh\n");
  root.File(dir + "/conf/keycloak.conf", conf);
}

TEST(KeycloakTest, HomeArgumentsAndFolders) {
  const struct {
    std::string_view in, want;
  } kArgs[] = {
      {"  \"/opt/key cloak\" -Dx", "/opt/key cloak"}, {"'/opt/kc", "/opt/kc"}, {"/opt/kc -Dx=1", "/opt/kc"},
      {"/opt/kc\t-D", "/opt/kc"},                      {"   ", ""},
  };
  for (const auto& c : kArgs) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(kcHomeArg(c.in), c.want);
  }
  TestRoot root;
  env lin = root.Env(false);
  env win = newEnv(HostAccess{.root = root.Root(), .goos = "windows"});
  const struct {
    bool windows;
    std::string_view in, want;
  } kDirs[] = {
      {true, "C:\\keycloak\\bin\\..", "C:\\keycloak"}, {true, "C:\\keycloak\\", "C:\\keycloak"},
      {true, "C:/keycloak/BIN/../", "C:\\keycloak"},   {true, "D:", "D:\\"},
      {true, "keycloak", ""},                          {false, "/opt/kc/bin/../", "/opt/kc"},
      {false, "/opt/kc/bin/../bin/..", "/opt/kc"},     {false, "opt/kc", ""},
      {false, " ", ""},                                {false, "/", ""},
  };
  for (const auto& c : kDirs) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(kcHomeDir(c.windows ? win : lin, c.in), c.want);
  }
  EXPECT_EQ(kcHomeDir(lin, "/" + std::string(1024 * 1024, 'a') + "/").size(), 1024u * 1024 + 1);
}

TEST(KeycloakTest, UnitRestartSurvivesTheShell) {
  const struct {
    std::string_view unit, command;
  } kCases[] = {
      {"keycloak", "systemctl restart keycloak"},
      {"kc@prod.service:x-1", "systemctl restart kc@prod.service:x-1"},
      {"keycloak\\x2dprod", "systemctl restart 'keycloak\\x2dprod'"},
      {"it's", "systemctl restart 'it'\\''s'"},
      {"a b;rm", "systemctl restart 'a b;rm'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.unit);
    const std::string cmd = systemctlRestart(c.unit);
    EXPECT_EQ(cmd, c.command);
    // What the agent's shell hands to systemctl as the unit.
    base::Command sh;
    sh.Args = {"/bin/sh", "-c", "printf %s " + cmd.substr(std::string_view("systemctl restart ").size())};
    sh.Env = base::CurrentEnvironment();
    sh.Timeout = std::chrono::seconds(30);
    auto r = base::RunCommand(base::Context::Background(), sh);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Output, c.unit);
  }
}

TEST(KeycloakTest, LinuxSources) {
  TestRoot root;
  const std::string pem = base::ReadFile(Testdata("stores/My/a.pem")).value();
  Home(root, "/opt/keycloak-a",
       "hostname=https://kc.example.com:8443/auth\nhttps-port=9443\n"
       "https-certificate-file=${kc.home.dir}/conf/tls.crt\nhttps-certificate-key-file=conf/tls.key\n");
  root.File("/opt/keycloak-a/conf/tls.crt", pem);
  Home(root, "/srv/kc-svc", "hostname = kc.intra\nhttps-key-store-type=BCFKS\nhttps-key-store-password=kc-store-pw\n");
  root.File("/srv/kc-svc/conf/server.keystore", "locked");
  root.File("/etc/systemd/system/keycloak\\x2dprod.service", "[Service]\nExecStart=/srv/kc-svc/bin/kc.sh start\n");
  root.File("/usr/lib/systemd/system/other.service", "[Service]\nExecStart=/srv/none/bin/kc.sh start\n");
  Home(root, "/home/u/kc", "http-port=8081\n");
  root.Folder("/opt/keycloak-nohome/conf");

  env e = root.Env(false);
  auto trust = std::make_shared<fakeTruster>();
  trust->accounts = {{10, "keycloak"}, {11, "u"}, {12, "u"}};
  trust->rejected = {"u"};
  e.trust = trust;
  e.lst = listenerList{{{.Addr = "127.0.0.1", .Port = 8443, .PID = 10, .Name = "java", .KC = "/SRV/kc-svc"},
                        {.Addr = "0.0.0.0", .Port = 8443, .PID = 10, .Name = "java", .KC = "/srv/kc-svc/bin/.."},
                        {.Addr = "0.0.0.0", .Port = 8081, .PID = 11, .Name = "java", .KC = "'/home/u/kc'"},
                        {.Addr = "0.0.0.0", .Port = 9443, .PID = 12, .Name = "java", .KC = "/opt/keycloak-a"}},
                       std::nullopt};
  std::vector<int> probed;
  e.probe = [&](const listener& l) -> std::optional<Cert> {
    probed.push_back(l.Port);
    return Cert{.Subject = "kc", .Thumbprint = "BEEF"};
  };
  const base::Context ctx = base::Context::Background();
  auto svcs = keycloakServices(e);
  ASSERT_EQ(svcs.size(), 2u);
  EXPECT_EQ(svcs[0].svc, "keycloak\\x2dprod");

  scanResult got = scanKeycloak(ctx, e);
  ASSERT_EQ(got.apps.size(), 3u);
  const found& svc = got.apps[0];
  EXPECT_EQ(svc.app.Name, "kc-svc");
  EXPECT_EQ(svc.tr.service, "keycloak\\x2dprod");
  EXPECT_EQ(svc.tr.account, "keycloak") << "the account of the trusted process that named it too";
  EXPECT_EQ(svc.tr.files, std::vector<std::string>{"/srv/kc-svc"});
  EXPECT_EQ(svc.app.Hosts, std::vector<std::string>{"kc.intra"});
  EXPECT_EQ(svc.app.Listen, std::vector<std::string>{"8443"});
  EXPECT_EQ(svc.app.CertFile, "/srv/kc-svc/conf/server.keystore");
  EXPECT_EQ(svc.app.ManagedByMsg.Msgs().at(0).Key, "msg.scan.keycloak_keystore_locked");
  EXPECT_EQ(svc.app.Thumbprint, "BEEF") << "the locked store's certificate from the port";
  EXPECT_EQ(probed, std::vector<int>{8443}) << "the loopback listener is passed over, one probe";
  EXPECT_EQ(SuggestConf(svc.app, "format"), "<none>");
  EXPECT_EQ(SuggestConf(svc.app, "reload_command"), "systemctl restart 'keycloak\\x2dprod'");

  const found& folder = got.apps[1];
  EXPECT_EQ(folder.app.Name, "keycloak-a");
  EXPECT_FALSE(folder.tr.reason) << "the folder source came before the untrusted process";
  EXPECT_EQ(folder.app.Hosts, std::vector<std::string>{"kc.example.com"});
  EXPECT_EQ(folder.app.Listen, std::vector<std::string>{"9443"});
  EXPECT_EQ(folder.app.CertFile, "/opt/keycloak-a/conf/tls.crt");
  EXPECT_EQ(folder.app.KeyFile, "/opt/keycloak-a/conf/tls.key");
  ASSERT_TRUE(folder.app.Cert);
  EXPECT_EQ(folder.app.Cert->Thumbprint, kWebThumb);
  EXPECT_EQ(SuggestConf(folder.app, "cert_path"), "/opt/keycloak-a/conf/tls.crt");
  EXPECT_EQ(SuggestConf(folder.app, "reload_command"), "<none>");

  const found& untrusted = got.apps[2];
  EXPECT_EQ(untrusted.tr.files, std::vector<std::string>{"/home/u/kc"});
  ASSERT_TRUE(untrusted.tr.reason);
  EXPECT_EQ(untrusted.tr.reason->msg.Msgs().at(0).Key, "msg.scan.untrusted.process");
  EXPECT_EQ(untrusted.tr.account, "") << "a rejected process gives no account";
  EXPECT_FALSE(untrusted.app.TLS);
  EXPECT_EQ(untrusted.app.Listen, std::vector<std::string>{"8081"});
  EXPECT_FALSE(untrusted.app.Suggest);

  Report r = ScanKinds(e, {"keycloak"});
  EXPECT_EQ(EncodeReport(r).find("kc-store-pw"), std::string::npos);
}

TEST(KeycloakTest, WindowsServiceAndConfiguration) {
  TestRoot root;
  Home(root, "/D/keycloak",
       "https-certificate-file=${kc.home.dir}/conf/tls.crt\nhttps-key-store-file=conf/x.p12\n"
       "https-key-store-type=PKCS12\n",
       "kc.bat");
  const std::string svc = "SYSTEM\\CurrentControlSet\\Services\\Key'cloak";
  env e = testing::WinEnv(root, std::string(kRegHeader) + RegKey(svc, "\"ImagePath\"=\"C:\\\\nssm\\\\nssm.exe\"\r\n") +
                                    RegKey(svc + "\\Parameters", "\"AppDirectory\"=\"D:\\\\keycloak\\\\bin\"\r\n"));
  e.lst = listenerList{};
  auto svcs = keycloakServices(e);
  std::vector<std::string> dirs;
  for (const auto& s : svcs) dirs.push_back(s.dir);
  EXPECT_EQ(dirs, (std::vector<std::string>{"D:\\keycloak\\bin", "D:\\keycloak"}));
  Report r = ScanKinds(e, {"keycloak"});
  ASSERT_EQ(r.Apps.size(), 1u);
  const App& a = r.Apps[0];
  EXPECT_EQ(a.Source, "D:\\keycloak\\conf\\keycloak.conf");
  EXPECT_EQ(a.CertFile, "D:\\keycloak\\conf\\tls.crt");
  EXPECT_EQ(SuggestConf(a, "cert_path"), "D:\\keycloak\\conf\\tls.crt");
  EXPECT_EQ(SuggestConf(a, "reload_command"), "Restart-Service -Name 'Key''cloak'");
  EXPECT_EQ(a.Listen, std::vector<std::string>{"8443"});

  TestRoot big;
  std::string conf = "https-certificate-file=";
  for (int i = 0; i < 100000; ++i) conf += "${kc.home.dir}";
  Home(big, "/opt/keycloak", conf + "\n");
  env le = big.Env(false);
  le.lst = listenerList{};
  scanResult got = scanKeycloak(base::Context::Background(), le);
  ASSERT_EQ(got.apps.size(), 1u);
  EXPECT_EQ(got.apps[0].app.CertFile.size(), 100000u * std::string_view("/opt/keycloak").size());
}

class KeycloakWindowsTest : public winacl::SimFixture {};

// The listener table names the home in kc and the owner in sid; the
// Windows truster judges the owner.
TEST_F(KeycloakWindowsTest, ListeningProcesses) {
  TestRoot root;
  Home(root, "/C/keycloak", "https-key-store-password=kc-win-pw\n", "kc.bat");
  root.File("/C/keycloak/conf/server.keystore", "locked");
  Home(root, "/E/apps/kc2", "", "kc.bat");
  env e = testing::WinEnv(root, std::string(kRegHeader) + RegKey("SOFTWARE\\X"));
  e.trust = newWinTrust(sim_);
  const std::string listeners =
      R"([{"a":"0.0.0.0","port":8443,"pid":5,"name":"java.exe","path":"C:\\java\\bin\\java.exe",)"
      R"("kc":"\"C:\\keycloak\\bin\\..\" -Dx","sid":")" + std::string(winacl::kSystemSID) + R"("},)"
      R"({"a":"0.0.0.0","port":8080,"pid":6,"name":"java.exe","path":"C:\\java\\bin\\java.exe",)"
      R"("kc":"E:\\apps\\kc2","sid":")" + std::string(winacl::kAliceSID) + R"("}])";
  testing::SimListeners(e, listeners);
  e.probe = [](const listener& l) -> std::optional<Cert> {
    return Cert{.Subject = "kc", .Thumbprint = "P" + std::to_string(l.Port)};
  };
  scanResult got = scanKeycloak(base::Context::Background(), e);
  ASSERT_EQ(got.apps.size(), 2u);
  EXPECT_EQ(got.apps[0].app.Source, "C:\\keycloak\\conf\\keycloak.conf");
  EXPECT_FALSE(got.apps[0].tr.reason);
  EXPECT_EQ(got.apps[0].app.CertFile, "C:\\keycloak\\conf\\server.keystore");
  EXPECT_EQ(got.apps[0].app.Thumbprint, "P8443");
  EXPECT_EQ(got.apps[1].app.Name, "kc2");
  ASSERT_TRUE(got.apps[1].tr.reason) << "a plain user's process";
  EXPECT_EQ(got.apps[1].tr.reason->msg.Msgs().at(0).Key, "msg.scan.untrusted.process");
  EXPECT_FALSE(got.apps[1].app.TLS);
  Report r = ScanKinds(e, {"keycloak"});
  EXPECT_EQ(EncodeReport(r).find("kc-win-pw"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::discover
