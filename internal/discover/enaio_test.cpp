// enaio gateways over a simulated Windows host, with a PKCS#12 store made
// by openssl, a locked one and the gateways' application*.yml files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/enaio_internal.h"
#include "discover/report.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"
#include "discover/windows_testing.h"

namespace quorvane::discover {
namespace {

using testing::ScanKinds;
using testing::SuggestConf;
using testing::Testdata;
using testing::TestRoot;

TEST(EnaioTest, StartParameters) {
  const struct {
    std::string_view params, port;
    std::vector<std::string> profiles;
  } kCases[] = {
      {"--spring.profiles.active=prod,ssl,--logging.level.root=INFO", "", {"prod", "ssl"}},
      {"--server.port=7443,--spring.profiles.active=test", "7443", {"test"}},
      {"--spring.profiles.active=a.b,c-d,", "", {"a.b", "c-d"}},
      {"--server.port=x", "", {"prod"}},
      {"", "", {"prod"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.params);
    auto [port, profiles] = enaioStartParams(c.params);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(profiles, c.profiles);
  }
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "--x" + std::to_string(i) + "=y,";
  many += "--server.port=1";
  EXPECT_EQ(enaioStartParams(many).first, "1");
}

class EnaioScanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir(base::TempDir::Make().value());
    const std::string d = dir_->Path().string();
    Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
         "/CN=gateway.test", "-days", "5", "-keyout", d + "/c.key", "-out", d + "/c.pem"});
    Run({"openssl", "pkcs12", "-export", "-in", d + "/c.pem", "-inkey", d + "/c.key", "-name", "gw", "-passout",
         "pass:storesecret", "-out", d + "/gw.p12"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static void Run(const std::vector<std::string>& args) { testing::RunTool(args); }
  static std::string File(std::string_view name) { return base::ReadFile(dir_->Path() / std::string(name)).value(); }

  static base::TempDir* dir_;
};
base::TempDir* EnaioScanTest::dir_ = nullptr;

TEST_F(EnaioScanTest, Gateways) {
  TestRoot root;
  // Split over the profile files: the password lies in application-prod.yml.
  root.File("/C/OS/os-gateway/config/application.yml",
            "server:\n  port: 8445\nhttps:\n  enabled: TRUE\n  keystoreFile: conf/gw.p12\n  keystorePass: \"\"\n");
  root.File("/C/OS/os-gateway/config/application-prod.yml",
            "https:\n  keystorePass: storesecret\n  keyAlias: gw\n  keystoreType: PKCS12\n");
  root.File("/C/OS/os-gateway/config/application-ssl.yml", "server:\n  port: 9999\n");
  root.File("/C/OS/os-gateway/conf/gw.p12", File("gw.p12"));
  root.File("/C/enaio/apps/os-gateway-2/config/application.yml",
            "https: {enabled: true, keystoreFile: conf/locked.p12, keystorePass: wrongpass, keystoreType: BCFKS}\n");
  root.File("/C/enaio/apps/os-gateway-2/conf/locked.p12", File("gw.p12"));
  root.File("/C/enaio/e/config/application.yml", "https:\n  keystoreFile: k.jks\n  keystorePass: e-secret-pw\n");
  env e = testing::WinEnv(root, base::ReadFile(Testdata("enaio.reg")).value());
  e.lst = listenerList{{{.Addr = "127.0.0.1", .Port = 8091, .Path = "C:\\enaio\\e\\gateway.exe"},
                        {.Addr = "0.0.0.0", .Port = 8090, .Path = "c:\\ENAIO\\e\\gateway.exe"},
                        {.Addr = "127.0.0.1", .Port = 7443},
                        {.Addr = "::", .Port = 7443},
                        {.Addr = "0.0.0.0", .Port = 7443}},
                       std::nullopt};
  std::vector<std::string> probed;
  e.probe = [&](const listener& l) -> std::optional<Cert> {
    probed.push_back(l.Addr + " " + std::to_string(l.Port));
    return Cert{.Subject = "served", .Thumbprint = "AA11"};
  };

  const auto gateways = enaioGateways(e);
  ASSERT_EQ(gateways.size(), 3u);
  EXPECT_EQ(gateways[0], (enaioGateway{.appDir = "C:\\OS\\os-gateway", .svc = "a-osgw", .port = "",
                                       .profiles = {"prod", "ssl"}, .exe = "C:\\OS\\os-gateway\\bin\\prunsrv.exe"}));
  EXPECT_EQ(gateways[1].svc, "c-locked") << "b-gw names the folder of a-osgw again";
  EXPECT_EQ(gateways[1].appDir, "C:\\enaio\\apps\\os-gateway-2");
  EXPECT_EQ(gateways[1].port, "7443");
  EXPECT_EQ(gateways[2].svc, "e-nohttps");

  Report r = ScanKinds(e, {"enaio"});
  ASSERT_EQ(r.Apps.size(), 3u);
  const App& a = r.Apps[0];
  EXPECT_EQ(a.Name, "a-osgw");
  EXPECT_EQ(a.Source, "C:\\OS\\os-gateway\\config\\application-ssl.yml") << "the last file read";
  EXPECT_EQ(a.Listen, std::vector<std::string>{"8445"});
  EXPECT_EQ(a.Hosts, std::vector<std::string>{"win01.example.com"});
  EXPECT_TRUE(a.TLS);
  EXPECT_EQ(a.CertFile, "C:\\OS\\os-gateway\\conf\\gw.p12");
  ASSERT_TRUE(a.Cert);
  EXPECT_EQ(a.Cert->Thumbprint, parseCert(File("c.pem"))->Thumbprint);
  EXPECT_TRUE(a.ManagedBy.empty());
  EXPECT_EQ(SuggestConf(a, "keystore_path"), a.CertFile);
  EXPECT_EQ(SuggestConf(a, "password_from"), "C:\\OS\\os-gateway\\config\\application-prod.yml");
  EXPECT_EQ(SuggestConf(a, "alias"), "gw");
  EXPECT_EQ(SuggestConf(a, "format"), "pkcs12");
  EXPECT_EQ(SuggestConf(a, "reload_command"), "Restart-Service -Name 'a-osgw'");

  const App& locked = r.Apps[1];
  EXPECT_EQ(locked.Listen, std::vector<std::string>{"7443"});
  EXPECT_TRUE(locked.TLS);
  EXPECT_EQ(locked.ManagedByMsg.Msgs().at(0).Key, "msg.scan.enaio_keystore_locked");
  EXPECT_NE(locked.ManagedBy.find("C:\\enaio\\apps\\os-gateway-2\\conf\\locked.p12"), std::string::npos);
  EXPECT_EQ(probed, std::vector<std::string>{":: 7443"}) << "one listener off loopback, probed once";
  EXPECT_EQ(locked.Thumbprint, "AA11");
  EXPECT_EQ(SuggestConf(locked, "password_from"), "<none>");
  EXPECT_EQ(SuggestConf(locked, "format"), "<none>");

  const App& plain = r.Apps[2];
  EXPECT_EQ(plain.Listen, std::vector<std::string>{"8090"}) << "the program's port off loopback";
  EXPECT_FALSE(plain.TLS) << "no enabled setting";
  EXPECT_FALSE(plain.Suggest);
  EXPECT_TRUE(plain.CertFile.empty());

  const std::string encoded = EncodeReport(r);
  for (std::string_view secret : {"storesecret", "wrongpass", "e-secret-pw"}) {
    EXPECT_EQ(encoded.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace quorvane::discover
