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

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/secret.h"
#include "deploy/tomcat_deployer.h"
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
constexpr std::string_view kJavaHome = "/usr/lib/jvm/java-17-openjdk-amd64";

TEST(TomcatHostTest, InTheTestHost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces and mounts";
  for (const char* p : {"unshare", "ip", "openssl", "keytool", "curl"}) {
    if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  if (!std::filesystem::exists(std::string(kCatalinaHome) + "/bin/catalina.sh")) GTEST_SKIP() << "no tomcat10";
  auto out = peers::RunInHostNamespace("TomcatNamespaceTest.*");
  ASSERT_TRUE(out) << out.error().Message();
}

std::string P(int port) { return std::to_string(port); }

void Must(const std::vector<std::string>& args) {
  auto ok = RunTool(args);
  ASSERT_TRUE(ok) << ok.error().Message();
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
    if (host_) (void)RunTool({"sh", host_->Real("/tmp/tomcat.sh"), "stop"});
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
  static std::string Restart() { return "sh '" + host_->Real("/tmp/tomcat.sh") + "'"; }

  static void Start(HostRoot& h);

  static inline std::unique_ptr<HostRoot> host_;
  static inline std::string failed_;
  static inline int p12 = 0, jks = 0, pem = 0, locked = 0, shutdown = 0;
  static inline std::map<std::string, std::string> fp;
};

void TomcatNamespaceTest::Start(HostRoot& h) {
  p12 = peers::FreePort();
  jks = peers::FreePort();
  pem = peers::FreePort();
  locked = peers::FreePort();
  shutdown = peers::FreePort();
  const std::string etc = "/etc/tomcat10", base = "/var/lib/tomcat10";
  fp["p12"] = MakeCert(h, etc + "/p12.crt", etc + "/p12.key", "p12.tomcat.test");
  fp["jks"] = MakeCert(h, etc + "/jks.crt", etc + "/jks.key", "jks.tomcat.test");
  fp["pem"] = MakeCert(h, etc + "/c.pem", etc + "/c.key", "pem.tomcat.test");
  Must({"openssl", "pkcs12", "-export", "-in", h.Real(etc + "/p12.crt"), "-inkey", h.Real(etc + "/p12.key"), "-name",
        "tomcat", "-passout", "pass:p12-secret", "-out", h.Real(etc + "/a.p12")});
  Must({"openssl", "pkcs12", "-export", "-in", h.Real(etc + "/jks.crt"), "-inkey", h.Real(etc + "/jks.key"), "-name",
        "tomcat", "-passout", "pass:transfer-secret", "-out", h.Real("/tmp/jks.p12")});
  Must({"keytool", "-importkeystore", "-noprompt", "-srckeystore", h.Real("/tmp/jks.p12"), "-srcstoretype", "PKCS12",
        "-srcstorepass", "transfer-secret", "-destkeystore", h.Real(etc + "/b.jks"), "-deststoretype", "JKS",
        "-deststorepass", "changeit", "-destkeypass", "changeit"});
  std::filesystem::copy_file(h.Real(etc + "/a.p12"), h.Real(etc + "/locked.p12"));

  auto connector = [](int port, const std::string& cert) {
    return "    <Connector port=\"" + P(port) +
           "\" address=\"127.0.0.1\" protocol=\"org.apache.coyote.http11.Http11NioProtocol\" SSLEnabled=\"true\" "
           "scheme=\"https\" secure=\"true\" maxThreads=\"4\">\n      <SSLHostConfig>\n        <Certificate " +
           cert + "/>\n      </SSLHostConfig>\n    </Connector>\n";
  };
  ASSERT_TRUE(h.WriteFile(
      etc + "/server.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Server port=\"" + P(shutdown) +
          "\" address=\"127.0.0.1\" shutdown=\"SHUTDOWN\">\n  <Service name=\"Catalina\">\n" +
          connector(p12, "certificateKeystoreFile=\"conf/a.p12\" certificateKeystorePassword=\"p12-secret\" "
                         "certificateKeystoreType=\"PKCS12\" certificateKeyAlias=\"tomcat\"") +
          connector(jks, "certificateKeystoreFile=\"${catalina.base}/conf/b.jks\" certificateKeystoreType=\"JKS\"") +
          connector(pem, "certificateFile=\"${catalina.base}/conf/c.pem\" certificateKeyFile=\"conf/c.key\"") +
          connector(locked, "certificateKeystoreFile=\"conf/locked.p12\" certificateKeystorePassword=\"wrong-secret\" "
                            "certificateKeystoreType=\"PKCS12\"") +
          "    <Engine name=\"Catalina\" defaultHost=\"localhost\">\n"
          "      <Host name=\"localhost\" appBase=\"webapps\" unpackWARs=\"false\" autoDeploy=\"false\"/>\n"
          "    </Engine>\n  </Service>\n</Server>\n"));
  ASSERT_TRUE(h.WriteFile(
      etc + "/catalina.properties",
      "package.access=sun.,org.apache.catalina.,org.apache.coyote.,org.apache.jasper.,org.apache.tomcat.\n"
      "common.loader=\"${catalina.base}/lib\",\"${catalina.base}/lib/*.jar\",\"${catalina.home}/lib\","
      "\"${catalina.home}/lib/*.jar\"\nserver.loader=\nshared.loader=\n"
      "tomcat.util.scan.StandardJarScanFilter.jarsToSkip=*.jar\n"));
  ASSERT_TRUE(h.WriteFile(etc + "/web.xml",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<web-app xmlns=\"https://jakarta.ee/xml/ns/jakartaee\" version=\"6.0\"/>\n"));
  ASSERT_TRUE(h.WriteFile(etc + "/context.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Context/>\n"));
  ASSERT_TRUE(h.WriteFile(etc + "/logging.properties",
                          "handlers = java.util.logging.ConsoleHandler\n"
                          ".handlers = java.util.logging.ConsoleHandler\n"
                          "java.util.logging.ConsoleHandler.level = INFO\n"));
  for (const char* d : {"logs", "temp", "work", "webapps/ROOT"}) {
    std::filesystem::create_directories(h.Real(base + "/" + d));
  }
  ASSERT_TRUE(h.Link(base + "/conf", "../../../etc/tomcat10"));

  // Stops a running Tomcat, starts it and returns once the JKS connector
  // answers; the other connectors are up by then.
  const std::string d = h.Root();
  ASSERT_TRUE(h.WriteFile(
      "/tmp/tomcat.sh",
      "#!/bin/sh\nD='" + d + "'\n"
      "if [ -f \"$D/tmp/tomcat.pid\" ]; then pid=$(cat \"$D/tmp/tomcat.pid\"); kill \"$pid\" 2>/dev/null; i=0\n"
      "  while kill -0 \"$pid\" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
      "  kill -9 \"$pid\" 2>/dev/null; rm -f \"$D/tmp/tomcat.pid\"; fi\n"
      "[ \"$1\" = stop ] && exit 0\n"
      "export CATALINA_HOME=" + std::string(kCatalinaHome) + " CATALINA_BASE=\"$D" + base + "\" JAVA_HOME=" +
          std::string(kJavaHome) + "\nexport CATALINA_OPTS='-Xms64m -Xmx256m -XX:TieredStopAtLevel=1'\n"
      "[ \"$1\" = configtest ] && exec \"$CATALINA_HOME/bin/catalina.sh\" configtest\n"
      "setsid \"$CATALINA_HOME/bin/catalina.sh\" run >>\"$D/var/log/peers/tomcat.log\" 2>&1 </dev/null &\n"
      "pid=$!; echo $pid > \"$D/tmp/tomcat.pid\"; i=0\n"
      "while [ $i -lt 600 ]; do\n"
      "  kill -0 $pid 2>/dev/null || { echo 'tomcat exited during start'; exit 1; }\n"
      "  curl -sk -o /dev/null https://127.0.0.1:" + P(pem) + "/ && exit 0\n"
      "  sleep 0.1; i=$((i+1))\ndone\necho 'tomcat did not answer HTTPS'; exit 1\n",
      0755));
  auto checked = RunTool({"sh", h.Real("/tmp/tomcat.sh"), "configtest"});
  ASSERT_TRUE(checked) << checked.error().Message();
  auto started = RunTool({"sh", h.Real("/tmp/tomcat.sh")});
  ASSERT_TRUE(started) << started.error().Message() << "\n" << h.Log("tomcat");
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
      "tomcat|Connector " + P(p12) + "|" + xml + "||" + P(p12) + "|tls|" + conf + "a.p12||||tomcat alias=tomcat " +
          "format=pkcs12 keystore_path=" + conf + "a.p12 password_from=" + xml + reload,
      "tomcat|Connector " + P(jks) + "|" + xml + "||" + P(jks) + "|tls|" + conf + "b.jks||||tomcat format=jks " +
          "keystore_path=" + conf + "b.jks password_from=" + xml + reload,
      "tomcat|Connector " + P(pem) + "|" + xml + "||" + P(pem) + "|tls|" + conf + "c.pem|" + conf +
          "c.key|||service cert_path=" + conf + "c.pem key_path=" + conf + "c.key" + reload,
      "tomcat|Connector " + P(locked) + "|" + xml + "||" + P(locked) + "|tls|" + conf + "locked.p12|||keystore " +
          conf + "locked.p12 could not be opened with the password in server.xml; certificate not shown|tomcat " +
          "format=pkcs12 keystore_path=" + conf + "locked.p12" + reload,
  };
  EXPECT_EQ(got, want);

  const std::pair<int, std::string> kServed[] = {{p12, "p12"}, {jks, "jks"}, {pem, "pem"}};
  for (const auto& [port, name] : kServed) {
    SCOPED_TRACE(name);
    EXPECT_EQ(thumbprints["Connector " + P(port)], fp[name]);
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
    if (a.Kind == "tomcat" && a.Name == "Connector " + P(jks)) app = &a;
  }
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->Suggest);
  ASSERT_EQ(app->Suggest->Type, "tomcat");

  HostRoot& h = *host_;
  const std::string fresh = MakeCert(h, "/tmp/new.crt", "/tmp/new.key", "jks.tomcat.test");
  deploy::Bundle bundle{.Domain = "jks.tomcat.test", .CertificatePEM = base::ReadFile(h.Real("/tmp/new.crt")).value(),
                        .PrivateKeyPEM = base::Secret(base::ReadFile(h.Real("/tmp/new.key")).value())};
  deploy::Options options = nlohmann::json::object();
  for (const auto& [k, v] : app->Suggest->Config) {
    // Host paths as the test sees them; no systemd runs here.
    options[k] = k == "reload_command" ? Restart() : (k.ends_with("_path") || k == "password_from") ? h.Real(v) : v;
  }
  deploy::TomcatDeployer target;
  ASSERT_TRUE(target.Validate(options)) << options.dump();
  auto done = target.Deploy(base::Context::Background(), bundle, options);
  ASSERT_TRUE(done) << done.error().Message() << "\n" << h.Log("tomcat");
  EXPECT_EQ(Served(jks, ""), fresh);
  EXPECT_EQ(Served(p12, ""), fp["p12"]);
}

}  // namespace
}  // namespace quorvane::discover
