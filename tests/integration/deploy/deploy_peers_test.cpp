// The local targets against the real programs they feed: each deployment
// writes the files a private server reads, reloads it, and the new
// certificate is then served on the wire.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/file.h"
#include "deploy/deploy_internal.h"
#include "deploy/deployer.h"
#include "deploy/test_certs_testing.h"
#include "peers/apache2.h"
#include "peers/dovecot.h"
#include "peers/haproxy.h"
#include "peers/nginx.h"
#include "peers/postfix.h"
#include "peers/tls_probe.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;
using peers::HaveProgram;
using peers::TLSStart;
using peers::WaitForServedSerial;

class DeployPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Make("deploy-peers");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
    ASSERT_TRUE(base::WriteFileAtomic(OldCert(), old_.LeafPEM + old_.IntermediatePEM, base::FileMode::Public));
    ASSERT_TRUE(base::WriteFileAtomic(OldKey(), old_.LeafKeyPEM, base::FileMode::OwnerOnly));
  }
  fs::path OldCert() const { return tmp_->Path() / "old.crt"; }
  fs::path OldKey() const { return tmp_->Path() / "old.key"; }
  // The stored form of a local-CA certificate: the leaf alone, chain apart.
  Bundle NewBundle() const {
    return Bundle{.Domain = "localhost",
                  .CertificatePEM = new_.LeafPEM,
                  .PrivateKeyPEM = base::Secret(new_.LeafKeyPEM),
                  .IssuerPEM = new_.IntermediatePEM};
  }
  quorvane::Result<Result> Deploy(const base::Context& ctx, std::string_view type, const Options& o) const {
    return registry_.Deploy(ctx, type, o, NewBundle());
  }
  std::optional<base::TempDir> tmp_;
  const testing::TestPKI old_ = testing::MakeTestPKI("localhost");
  const testing::TestPKI new_ = testing::MakeTestPKI("localhost");
  const Registry registry_ = DefaultRegistry();
  const base::Context ctx_ = base::Context::Background();
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

TEST_F(DeployPeersTest, NginxServesTheNewCertificate) {
  if (!HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  auto nginx = peers::Nginx::Start({.CertFile = OldCert(), .KeyFile = OldKey()});
  ASSERT_TRUE(nginx) << nginx.error().Message();
  auto& n = **nginx;
  const std::string reload = "nginx -p '" + n.Dir().string() + "' -c '" + n.ConfPath().string() + "' -s reload";
  auto r = Deploy(ctx_, "nginx",
                  {{"cert_path", n.CertPath().string()}, {"key_path", n.KeyPath().string()}, {"reload_command", reload}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "nginx certificate for localhost deployed and reloaded");
  auto served = WaitForServedSerial(n.HTTPSPort(), "localhost", new_.LeafSerialHex);
  EXPECT_TRUE(served) << served.error().Message();
  auto chain = base::ReadFile(n.CertPath());
  ASSERT_TRUE(chain);
  EXPECT_EQ(*chain, new_.LeafPEM + new_.IntermediatePEM);
}

// A server that reads key and certificate from one file: the task names
// that file twice and gets the combined form, which nginx accepts.
TEST_F(DeployPeersTest, NginxWithOneCombinedFile) {
  if (!HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  auto nginx = peers::Nginx::Start({.CertFile = OldCert(), .KeyFile = OldKey()});
  ASSERT_TRUE(nginx) << nginx.error().Message();
  auto& n = **nginx;
  ASSERT_TRUE(base::WriteFileAtomic(n.CertPath(), old_.LeafKeyPEM + old_.LeafPEM + old_.IntermediatePEM,
                                    base::FileMode::OwnerOnly));
  auto conf = base::ReadFile(n.ConfPath()).value();
  const std::string key_line = "ssl_certificate_key " + n.KeyPath().string() + ";";
  ASSERT_NE(conf.find(key_line), std::string::npos) << conf;
  conf.replace(conf.find(key_line), key_line.size(), "ssl_certificate_key " + n.CertPath().string() + ";");
  ASSERT_TRUE(base::WriteFileAtomic(n.ConfPath(), conf, base::FileMode::Public));
  ASSERT_TRUE(n.Reload());
  const std::string nginx_args = "-p '" + n.Dir().string() + "' -c '" + n.ConfPath().string() + "'";
  // The same file, written another way.
  const std::string same = (n.CertPath().parent_path() / "." / n.CertPath().filename()).string();
  auto r = Deploy(ctx_, "nginx",
                  {{"cert_path", n.CertPath().string()}, {"key_path", same}, {"reload_command", "nginx " + nginx_args + " -s reload"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*base::ReadFile(n.CertPath()), new_.LeafKeyPEM + new_.LeafPEM + new_.IntermediatePEM);
  auto tested = peers::RunTool({"bash", "-c", "nginx " + nginx_args + " -t 2>&1"});
  EXPECT_TRUE(tested) << tested.error().Message();
  auto served = WaitForServedSerial(n.HTTPSPort(), "localhost", new_.LeafSerialHex);
  EXPECT_TRUE(served) << served.error().Message();
}

TEST_F(DeployPeersTest, ThreeNginxTasksShareOneReload) {
  if (!HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  auto nginx = peers::Nginx::Start({.CertFile = OldCert(), .KeyFile = OldKey()});
  ASSERT_TRUE(nginx) << nginx.error().Message();
  auto& n = **nginx;
  // A command that names the product (the peer's folder does) must run with
  // its task, so the batch reaches nginx through a link of a neutral name.
  const fs::path link = tmp_->Path() / "nginx";
  fs::create_directory_symlink(n.Dir(), link);
  const std::string reload = "nginx -p '" + link.string() + "' -c '" + (link / "nginx.conf").string() + "' -s reload";
  ASSERT_TRUE(batchable(reload)) << reload;
  ReloadBatch batch;
  for (std::string task : {"t1", "t2", "t3"}) {
    SCOPED_TRACE(task);
    // The last task writes the files this nginx serves.
    fs::path cert = task == "t3" ? n.CertPath() : tmp_->Path() / (task + ".crt");
    fs::path key = task == "t3" ? n.KeyPath() : tmp_->Path() / (task + ".key");
    auto r = Deploy(withBatchTask(ctx_, batch, task), "nginx",
                    {{"cert_path", cert.string()}, {"key_path", key.string()}, {"reload_command", reload}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Message, "nginx certificate for localhost written, reload after the batch");
  }
  auto order = batchOrder(batch);
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0].tasks, (std::vector<std::string>{"t1", "t2", "t3"}));
  auto before = base::ReadFile(n.Dir() / "logs" / "error.log");
  ASSERT_TRUE(before);
  // What the agent does after its tasks: each deferred reload once.
  for (const auto& reload_entry : order) {
    Options o = Options::object();
    if (!reload_entry.shell.empty()) o["shell"] = reload_entry.shell;
    auto ran = runReload(ctx_, reload_entry.name, o, reload_entry.command, "");
    ASSERT_TRUE(ran) << ran.error().Message();
  }
  auto served = WaitForServedSerial(n.HTTPSPort(), "localhost", new_.LeafSerialHex);
  EXPECT_TRUE(served) << served.error().Message();
  auto after = base::ReadFile(n.Dir() / "logs" / "error.log");
  ASSERT_TRUE(after);
  const std::string hup = "(SIGHUP) received";
  EXPECT_EQ(Count(*after, hup) - Count(*before, hup), 1u) << *after;
}

TEST_F(DeployPeersTest, ApacheServesTheNewCertificate) {
  if (!HaveProgram("apache2")) GTEST_SKIP() << "apache2 is not installed";
  auto apache = peers::Apache2::Start({.CertFile = OldCert(), .KeyFile = OldKey()});
  ASSERT_TRUE(apache) << apache.error().Message();
  auto& a = **apache;
  auto r = Deploy(ctx_, "apache",
                  {{"cert_path", a.CertPath().string()},
                   {"key_path", a.KeyPath().string()},
                   {"reload_command", a.ReloadCommand()}});
  ASSERT_TRUE(r) << r.error().Message();
  auto served = WaitForServedSerial(a.HTTPSPort(), "localhost", new_.LeafSerialHex);
  EXPECT_TRUE(served) << served.error().Message();
}

TEST_F(DeployPeersTest, HAProxyServesTheCombinedFile) {
  if (!HaveProgram("haproxy")) GTEST_SKIP() << "haproxy is not installed";
  fs::path combined = tmp_->Path() / "old.pem";
  ASSERT_TRUE(base::WriteFileAtomic(combined, old_.LeafPEM + old_.LeafKeyPEM, base::FileMode::OwnerOnly));
  auto haproxy = peers::HAProxy::Start({.PEMFile = combined});
  ASSERT_TRUE(haproxy) << haproxy.error().Message();
  auto& h = **haproxy;
  auto r = Deploy(ctx_, "haproxy", {{"cert_path", h.PEMPath().string()}, {"reload_command", h.ReloadCommand()}});
  ASSERT_TRUE(r) << r.error().Message();
  auto served = WaitForServedSerial(h.HTTPSPort(), "localhost", new_.LeafSerialHex);
  EXPECT_TRUE(served) << served.error().Message();
}

TEST_F(DeployPeersTest, ServiceReloadsDovecot) {
  if (!HaveProgram("dovecot") || !HaveProgram("doveadm")) GTEST_SKIP() << "dovecot is not installed";
  auto dovecot = peers::Dovecot::Start({.CertFile = OldCert(), .KeyFile = OldKey()});
  ASSERT_TRUE(dovecot) << dovecot.error().Message();
  auto& v = **dovecot;
  auto r = Deploy(ctx_, "service",
                  {{"cert_path", v.CertPath().string()},
                   {"key_path", v.KeyPath().string()},
                   {"reload_command", v.ReloadCommand()},
                   {"shell", "bash"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "service certificate for localhost deployed and reloaded");
  auto served = WaitForServedSerial(v.IMAPSPort(), "localhost", new_.LeafSerialHex);
  EXPECT_TRUE(served) << served.error().Message();
}

TEST_F(DeployPeersTest, ServiceReloadsPostfix) {
  if (!HaveProgram("postfix")) GTEST_SKIP() << "postfix is not installed";
  auto postfix = peers::Postfix::Start({.CertFile = OldCert(), .KeyFile = OldKey()});
  ASSERT_TRUE(postfix) << postfix.error().Message();
  auto& f = **postfix;
  auto r = Deploy(ctx_, "service",
                  {{"cert_path", f.CertPath().string()},
                   {"key_path", f.KeyPath().string()},
                   {"reload_command", f.ReloadCommand()}});
  ASSERT_TRUE(r) << r.error().Message();
  auto served = WaitForServedSerial(f.SMTPPort(), "", new_.LeafSerialHex, std::chrono::seconds(30),
                                    TLSStart::SMTPStartTLS);
  EXPECT_TRUE(served) << served.error().Message();
}

TEST_F(DeployPeersTest, PFXOpensInOpenSSLAndKeytool) {
  const struct {
    std::string_view name;
    Options legacy;
    std::vector<std::string> info;  // lines openssl pkcs12 -info prints
    std::vector<std::string> extra_args;
  } kCases[] = {
      {.name = "modern",
       .legacy = false,
       .info = {"MAC: sha256, Iteration 2048", "MAC length: 32, salt length: 16",
                "PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256",
                "Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"},
       .extra_args = {}},
      {.name = "legacy",
       .legacy = "yes",
       .info = {"MAC: sha1, Iteration 1", "MAC length: 20, salt length: 8",
                "PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048",
                "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"},
       .extra_args = {"-legacy"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp_->Path() / "pfx out" / std::string(c.name);
    auto r = Deploy(ctx_, "pfx", {{"path", dir.string()}, {"password", "chang'e it"}, {"legacy", c.legacy}});
    ASSERT_TRUE(r) << r.error().Message();
    const fs::path file = dir / "localhost.pfx";
    std::vector<std::string> args = {"openssl", "pkcs12", "-info", "-in", file.string(), "-passin",
                                     "pass:chang'e it", "-nodes"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    auto info = peers::RunTool(args);
    ASSERT_TRUE(info) << info.error().Message();
    for (const auto& line : c.info) EXPECT_NE(info->find(line), std::string::npos) << line << "\n" << *info;
    EXPECT_EQ(Count(*info, "-----BEGIN CERTIFICATE-----"), 2u) << "leaf and intermediate";
    EXPECT_EQ(Count(*info, "-----BEGIN PRIVATE KEY-----"), 1u);
    if (!HaveProgram("keytool")) continue;
    auto list = peers::RunTool({"keytool", "-list", "-v", "-keystore", file.string(), "-storetype", "PKCS12",
                                "-storepass", "chang'e it"});
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_NE(list->find("Your keystore contains 1 entry"), std::string::npos) << *list;
    EXPECT_NE(list->find("PrivateKeyEntry"), std::string::npos) << *list;
    EXPECT_NE(list->find("Certificate chain length: 2"), std::string::npos) << *list;
  }
}

}  // namespace
}  // namespace quorvane::deploy
