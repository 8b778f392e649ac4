// Tomcat in the discovery test host: Debian's layout (server.xml in
// /etc/tomcat10, the instance in /var/lib/tomcat10 with its conf folder a
// link to it) with PKCS#12, JKS and PEM connectors and a keystore whose
// password is wrong. The JVM runs with that instance as CATALINA_BASE from
// outside the root: the JDK's settings live in the machine's /etc. The
// scan's Apps match what Tomcat serves, and the JKS App's suggestion,
// handed to the real tomcat target, makes Tomcat serve a new certificate.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "deploy/tomcat_deployer.h"
#include "discover/containers_internal.h"
#include "discover/scan.h"
#include "discover/scan_internal.h"
#include "host_testing.h"
#include "peers/host_root.h"
#include "peers/peer.h"

namespace quorvane::discover {
namespace {

using hosttest::Line;
using hosttest::MakeCert;
using hosttest::RunTool;
using hosttest::Served;
using peers::HostRoot;

constexpr std::string_view kCatalinaHome = "/usr/share/tomcat10";

TEST(TomcatHostTest, InTheTestHost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces and mounts";
  for (const char* p : {"unshare", "ip", "openssl", "keytool", "curl"}) {
    if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  if (!std::filesystem::exists(std::string(kCatalinaHome) + "/bin/catalina.sh")) GTEST_SKIP() << "no tomcat10";
  auto out = peers::RunInHostNamespace("TomcatNamespaceTest.*");
  ASSERT_TRUE(out) << out.error().Message();
}


class TomcatNamespaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!peers::InHostNamespace()) return;
    auto made = HostRoot::Make();
    if (!made) {
      failed_ = made.error().Message();
      return;
    }
    host_ = std::move(*made);
    Start(*host_);
    if (failed_.empty()) failed_ = ::testing::Test::HasFatalFailure() ? "tomcat did not start" : "";
  }
  static void TearDownTestSuite() {
    if (host_) hostdaemons::StopTomcat(*host_);
    host_.reset();
  }
  void SetUp() override {
    if (!peers::InHostNamespace()) GTEST_SKIP() << "runs inside the test host's namespace only";
    ASSERT_TRUE(failed_.empty()) << failed_;
  }
  static Report ScanHost() {
    HostAccess host;
    host.root = host_->Root();
    host.goos = "linux";
    host.platform = "linux-amd64";
    host.path = "/usr/bin:/usr/sbin";
    host.trust = unixTrust::ForEnv();
    return Scan(base::Context::Background(), host);
  }
  static std::string Restart() { return restart_; }

  static void Start(HostRoot& h);

  static inline std::unique_ptr<HostRoot> host_;
  static inline std::string failed_;
  static inline int p12 = 0, jks = 0, pem = 0, locked = 0;
  static inline std::string restart_;
  static inline std::map<std::string, std::string> fp;
};

void TomcatNamespaceTest::Start(HostRoot& h) {
  auto started = hostdaemons::StartTomcat(h, hostdaemons::TomcatConnectors::Every);
  ASSERT_TRUE(started) << started.error().Message();
  p12 = started->P12;
  jks = started->JKS;
  pem = started->PEM;
  locked = started->Locked;
  fp = started->Thumbprints;
  restart_ = started->Restart;
}

TEST_F(TomcatNamespaceTest, ConnectorsAndTheirKeystores) {
  const Report r = ScanHost();
  EXPECT_TRUE(r.Errors.empty()) << r.Errors[0];
  std::vector<std::string> got;
  std::map<std::string, std::string> thumbprints;
  for (const auto& a : r.Apps) {
    if (a.Kind != "tomcat") continue;
    got.push_back(Line(a));
    if (a.Cert) thumbprints[a.Name] = a.Cert->Thumbprint;
  }
  const std::string xml = "/etc/tomcat10/server.xml", conf = "/var/lib/tomcat10/conf/";
  const std::string reload = " reload_command=systemctl restart tomcat10";
  const std::vector<std::string> want = {
      "tomcat|Connector " + std::to_string(p12) + "|" + xml + "||" + std::to_string(p12) + "|tls|" + conf + "a.p12||||tomcat alias=tomcat " +
          "format=pkcs12 keystore_path=" + conf + "a.p12 password_from=" + xml + reload,
      "tomcat|Connector " + std::to_string(jks) + "|" + xml + "||" + std::to_string(jks) + "|tls|" + conf + "b.jks||||tomcat format=jks " +
          "keystore_path=" + conf + "b.jks password_from=" + xml + reload,
      "tomcat|Connector " + std::to_string(pem) + "|" + xml + "||" + std::to_string(pem) + "|tls|" + conf + "c.pem|" + conf +
          "c.key|||service cert_path=" + conf + "c.pem key_path=" + conf + "c.key" + reload,
      "tomcat|Connector " + std::to_string(locked) + "|" + xml + "||" + std::to_string(locked) + "|tls|" + conf + "locked.p12|||keystore " +
          conf + "locked.p12 could not be opened with the password in server.xml; certificate not shown|tomcat " +
          "format=pkcs12 keystore_path=" + conf + "locked.p12" + reload,
  };
  EXPECT_EQ(got, want);

  const std::pair<int, std::string> kServed[] = {{p12, "p12"}, {jks, "jks"}, {pem, "pem"}};
  for (const auto& [port, name] : kServed) {
    SCOPED_TRACE(name);
    EXPECT_EQ(thumbprints["Connector " + std::to_string(port)], fp[name]);
    EXPECT_EQ(Served(port, ""), fp[name]);
  }
  const std::string json = EncodeReport(r);
  for (std::string_view secret : {"p12-secret", "wrong-secret", "changeit", "transfer-secret"}) {
    EXPECT_EQ(json.find(secret), std::string::npos) << secret;
  }
}

// The JKS App's suggestion as the tomcat target's settings: the store it
// writes, with the password read from server.xml, is what Tomcat serves.
TEST_F(TomcatNamespaceTest, TheSuggestionDeploysThroughTheTomcatTarget) {
  const Report r = ScanHost();
  const App* app = nullptr;
  for (const auto& a : r.Apps) {
    if (a.Kind == "tomcat" && a.Name == "Connector " + std::to_string(jks)) app = &a;
  }
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->Suggest);
  ASSERT_EQ(app->Suggest->Type, "tomcat");

  HostRoot& h = *host_;
  const std::string fresh = MakeCert(h, "/tmp/new.crt", "/tmp/new.key", "jks.tomcat.test");
  const deploy::Bundle bundle = hosttest::BundleOf(h, "/tmp/new.crt", "/tmp/new.key", "jks.tomcat.test");
  const deploy::Options options = hosttest::SuggestedOptions(h, *app->Suggest, Restart());
  deploy::TomcatDeployer target;
  ASSERT_TRUE(target.Validate(options)) << options.dump();
  auto done = target.Deploy(base::Context::Background(), bundle, options);
  ASSERT_TRUE(done) << done.error().Message() << "\n" << h.Log("tomcat");
  EXPECT_EQ(Served(jks, ""), fresh);
  EXPECT_EQ(Served(p12, ""), fp["p12"]);
}

}  // namespace
}  // namespace quorvane::discover
