// Keycloak in the discovery test host: its home is a fixture, its process a
// real Java TLS server named by -Dkc.home.dir, once as root from a home
// under /opt whose store the configured password cannot open, once as an
// ordinary account from a home outside the installation folders.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan.h"
#include "discover/scan_internal.h"
#include "host_testing.h"
#include "peers/host_root.h"
#include "peers/peer.h"

namespace quorvane::discover {
namespace {

using hosttest::RunTool;
using hosttest::Served;
using peers::HostRoot;

// A TLS server on a port with the PKCS#12 store of a file and the password
// of another file.
constexpr std::string_view kServe = R"(import java.io.*;
import java.nio.file.*;
import java.security.KeyStore;
import javax.net.ssl.*;
public class Serve {
  public static void main(String[] a) throws Exception {
    char[] pw = Files.readString(Path.of(a[1])).trim().toCharArray();
    KeyStore ks = KeyStore.getInstance("PKCS12");
    try (InputStream in = new FileInputStream(a[0])) { ks.load(in, pw); }
    KeyManagerFactory kmf = KeyManagerFactory.getInstance(KeyManagerFactory.getDefaultAlgorithm());
    kmf.init(ks, pw);
    SSLContext ctx = SSLContext.getInstance("TLS");
    ctx.init(kmf.getKeyManagers(), null, null);
    SSLServerSocket s = (SSLServerSocket) ctx.getServerSocketFactory().createServerSocket(Integer.parseInt(a[2]));
    while (true) {
      try (SSLSocket c = (SSLSocket) s.accept()) { c.startHandshake(); } catch (IOException e) { }
    }
  }
}
)";

TEST(KeycloakHostTest, InTheTestHost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces and mounts";
  for (const char* p : {"unshare", "ip", "keytool", "java", "setpriv", "ss"}) {
    if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  if (!std::filesystem::is_directory("/etc/java-17-openjdk")) GTEST_SKIP() << "no OpenJDK 17 settings";
  auto out = peers::RunInHostNamespace("KeycloakNamespaceTest.*");
  ASSERT_TRUE(out) << out.error().Message();
}

class KeycloakNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::InHostNamespace()) GTEST_SKIP() << "runs inside the test host's namespace only";
  }
};

// The account of uid 1000 in the host's own accounts; empty without one.
std::string Account1000(const HostRoot& h) {
  auto passwd = base::ReadFile(h.Real("/etc/passwd"));
  if (!passwd) return "";
  for (auto line : base::Split(*passwd, "\n")) {
    auto f = base::Split(line, ":");
    if (f.size() > 2 && f[2] == "1000") return std::string(f[0]);
  }
  return "";
}

TEST_F(KeycloakNamespaceTest, JavaProcessesNameTheirHomes) {
  auto made = HostRoot::Make();
  ASSERT_TRUE(made) << made.error().Message();
  HostRoot& h = **made;
  const std::string account = Account1000(h);
  if (account.empty()) GTEST_SKIP() << "no account with uid 1000";
  std::filesystem::copy("/etc/java-17-openjdk", h.Real("/etc/java-17-openjdk"), std::filesystem::copy_options::recursive);
  ASSERT_TRUE(h.WriteFile("/srv/serve/Serve.java", kServe));
  ASSERT_TRUE(h.WriteFile("/srv/serve/pass", "kc-store-secret\n"));
  auto made_store = RunTool({"keytool", "-genkeypair", "-noprompt", "-alias", "kc", "-keyalg", "EC", "-groupname", "secp256r1",
           "-dname", "CN=keycloak.test", "-validity", "5", "-storetype", "PKCS12", "-keystore",
           h.Real("/srv/serve/kc.p12"), "-storepass", "kc-store-secret"});
  ASSERT_TRUE(made_store) << made_store.error().Message();
  ASSERT_EQ(::chmod(h.Real("/srv/serve/kc.p12").c_str(), 0644), 0);

  for (const std::string home : {"/opt/keycloak-test", "/home/kc/keycloak"}) {
    ASSERT_TRUE(h.WriteFile(home + "/bin/kc.sh", "#!/bin/sh\n", 0755));
    ASSERT_TRUE(h.WriteFile(home + "/conf/keycloak.conf",
                            "https-key-store-file=${kc.home.dir}/conf/server.keystore\n"
                            "https-key-store-password=wrong-kc-secret\n"));
    ASSERT_TRUE(h.WriteFile(home + "/conf/server.keystore", base::ReadFile(h.Real("/srv/serve/kc.p12")).value()));
  }
  ASSERT_TRUE(h.WriteFile("/etc/systemd/system/keycloak.service",
                          "[Service]\nExecStart=/opt/keycloak-test/bin/kc.sh start --optimized\n"));
  // The JDK's own path: the host root has no /etc/alternatives.
  const std::string java = std::filesystem::canonical("/usr/bin/java").string();
  ASSERT_TRUE(h.Start("kc", {java, "-Dkc.home.dir=/opt/keycloak-test", "/srv/serve/Serve.java",
                             "/srv/serve/kc.p12", "/srv/serve/pass", "8443"}));
  ASSERT_TRUE(h.Start("kc-user", {"/usr/bin/setpriv", "--reuid", "1000", "--regid", "1000", "--clear-groups", java,
                                  "-Dkc.home.dir=/home/kc/keycloak", "/srv/serve/Serve.java",
                                  "/srv/serve/kc.p12", "/srv/serve/pass", "8444"}));
  ASSERT_TRUE(peers::WaitTCP(8443, std::chrono::seconds(60))) << h.Log("kc");
  ASSERT_TRUE(peers::WaitTCP(8444, std::chrono::seconds(60))) << h.Log("kc-user");
  const std::string served = Served(8443, "");

  HostAccess host;
  host.root = h.Root();
  host.goos = "linux";
  host.platform = "linux-amd64";
  host.path = "/usr/bin:/usr/sbin";
  host.trust = unixTrust::ForEnv();
  const Report r = Scan(base::Context::Background(), host);
  std::vector<const App*> apps;
  for (const auto& a : r.Apps) {
    if (a.Kind == "keycloak") apps.push_back(&a);
  }
  ASSERT_EQ(apps.size(), 2u) << EncodeReport(r);
  const App& opt = *apps[0];
  EXPECT_EQ(opt.Name, "keycloak-test");
  EXPECT_EQ(opt.Listen, std::vector<std::string>{"8443"});
  EXPECT_EQ(opt.ManagedByMsg.Msgs().at(0).Key, "msg.scan.keycloak_keystore_locked");
  ASSERT_TRUE(opt.Cert);
  EXPECT_EQ(opt.Cert->Thumbprint, served) << "the locked store's certificate from the port";
  ASSERT_TRUE(opt.Suggest);
  EXPECT_EQ(opt.Suggest->Config.at("reload_command"), "systemctl restart keycloak");
  EXPECT_FALSE(opt.Untrusted);

  const App& user = *apps[1];
  EXPECT_EQ(user.Name, "keycloak");
  EXPECT_TRUE(user.Untrusted);
  EXPECT_EQ(user.UntrustedMsg.Msgs().at(0).Key, "msg.scan.untrusted.process");
  EXPECT_NE(user.UntrustedReason.find(account), std::string::npos) << user.UntrustedReason;
  const std::string json = EncodeReport(r);
  for (std::string_view secret : {"kc-store-secret", "wrong-kc-secret"}) {
    EXPECT_EQ(json.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace quorvane::discover
