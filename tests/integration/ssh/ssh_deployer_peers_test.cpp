// The SSH deployment targets against a real sshd on loopback, reloading a
// real nginx on the same machine.

#include <dirent.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "deploy/deployer.h"
#include "base/wait_testing.h"
#include "i18n/message_testing.h"
#include "peers/nginx.h"
#include "peers/sshd.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;
using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;

std::string Read(const fs::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : "<unreadable>";
}

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A CA and a leaf for localhost with the given serial (hexadecimal), made by openssl.
struct Material {
  std::string CAPEM, LeafPEM, KeyPEM;
  fs::path LeafFile, KeyFile;
};

quorvane::Result<Material> MakeMaterial(const fs::path& dir, const std::string& serial) {
  fs::create_directories(dir);
  const std::string d = dir.string();
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
       "/CN=Test CA " + serial, "-days", "2", "-keyout", d + "/ca.key", "-out", d + "/ca.crt"},
      {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
       "/CN=localhost", "-keyout", d + "/leaf.key", "-out", d + "/leaf.csr"},
      {"openssl", "x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
       "-set_serial", "0x" + serial, "-days", "2", "-out", d + "/leaf.crt"},
  };
  for (const auto& s : steps) QV_RETURN_IF_ERROR(peers::RunTool(s, dir));
  Material m;
  QV_ASSIGN_OR_RETURN(m.CAPEM, base::ReadFile(dir / "ca.crt"));
  QV_ASSIGN_OR_RETURN(m.LeafPEM, base::ReadFile(dir / "leaf.crt"));
  QV_ASSIGN_OR_RETURN(m.KeyPEM, base::ReadFile(dir / "leaf.key"));
  m.LeafFile = dir / "leaf.crt";
  m.KeyFile = dir / "leaf.key";
  return m;
}

// The serial number nginx serves on its HTTPS port, as openssl prints it.
std::string ServedSerial(int port) {
  auto out = peers::RunTool({"sh", "-c",
                             "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                 " -servername localhost </dev/null 2>/dev/null | openssl x509 -noout -serial"});
  return out ? std::string(base::TrimSpace(*out)) : "";
}

class SSHTargetPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd_.Start({.PasswordLogin = true, .IPv6 = true}); }
  static void TearDownTestSuite() { sshd_.Stop(); }

  void SetUp() override {
    ASSERT_NE(sshd_.Get(), nullptr) << sshd_.StartError();
    auto t = base::TempDir::Make("ssh-target");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
    ::chmod(tmp_->Path().c_str(), 0755);
    auto warm = base::WithTimeout(base::Context::Background(), std::chrono::hours(1));
    warm.second();
    baseline_threads_ = base::testing::ThreadCount();
  }
  void TearDown() override {
    EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ThreadCount() <= baseline_threads_; },
                                          "no thread is left behind"));
  }

  // Key login as root, host key as ssh-keyscan prints it, no reload.
  Options RootOptions(const fs::path& cert, const fs::path& key) const {
    return {{"host", "127.0.0.1"},
            {"port", std::to_string(sshd_->Port())},
            {"user", "root"},
            {"private_key", sshd_->ClientKeyPEM()},
            {"host_key", sshd_->KnownHostsLine("ed25519")},
            {"cert_path", cert.string()},
            {"key_path", key.string()},
            {"reload_command", "none"}};
  }

  Bundle MakeBundle(const Material& m) const {
    return Bundle{.Domain = "example.com",
                  .CertificatePEM = m.LeafPEM,
                  .PrivateKeyPEM = base::Secret(m.KeyPEM),
                  .IssuerPEM = m.CAPEM};
  }

  quorvane::Result<Result> Deploy(std::string_view type, const Options& options, const Bundle& bundle) const {
    return registry_.Deploy(base::Context::Background(), type, options, bundle);
  }

  static inline peers::SuiteSshd sshd_;
  const Registry registry_ = DefaultRegistry();
  std::optional<base::TempDir> tmp_;
  int baseline_threads_ = 0;
};

TEST_F(SSHTargetPeerTest, NginxOverSSHServesTheNewCertificate) {
  auto old_material = MakeMaterial(tmp_->Path() / "old", "1111");
  auto new_material = MakeMaterial(tmp_->Path() / "new", "2222");
  ASSERT_TRUE(old_material && new_material);
  auto nginx = peers::Nginx::Start({.CertFile = old_material->LeafFile, .KeyFile = old_material->KeyFile});
  ASSERT_TRUE(nginx) << nginx.error().Message();
  auto& n = **nginx;
  ASSERT_EQ(ServedSerial(n.HTTPSPort()), "serial=1111");

  Options o = RootOptions(n.CertPath(), n.KeyPath());
  o["reload_command"] = "nginx -p " + n.Dir().string() + " -c " + n.ConfPath().string() + " -s reload";
  auto r = Deploy("nginx-ssh", o, MakeBundle(*new_material));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "nginx-ssh deployed certificate for example.com to 127.0.0.1 and reloaded");
  EXPECT_EQ(r->Text.Msgs().front().Key, "msg.deploy.ssh_reloaded");

  // The leaf with its chain, on a line of its own; the key owner-only.
  EXPECT_EQ(Read(n.CertPath()), new_material->LeafPEM + new_material->CAPEM);
  EXPECT_EQ(Read(n.KeyPath()), new_material->KeyPEM);
  EXPECT_EQ(ModeOf(n.CertPath()), 0644u);
  EXPECT_EQ(ModeOf(n.KeyPath()), 0600u);

  std::string served;
  EXPECT_TRUE(base::testing::Eventually(
      [&] {
        served = ServedSerial(n.HTTPSPort());
        return served == "serial=2222";
      },
      "nginx serves the new certificate"))
      << served;
}

TEST_F(SSHTargetPeerTest, HostKeyForms) {
  auto m = MakeMaterial(tmp_->Path() / "m", "3333");
  ASSERT_TRUE(m);
  auto other = peers::Sshd::Start();
  ASSERT_TRUE(other) << other.error().Message();
  const std::string ed_line = sshd_->KnownHostsLine("ed25519");
  const std::string rsa_line = sshd_->KnownHostsLine("rsa");
  auto two_fields = [](const std::string& line) { return line.substr(line.find(' ') + 1); };
  const struct {
    std::string_view name;
    std::string host_key;
    std::string key;    // empty: uploads
    std::string cause;  // part of the error's text
  } kCases[] = {
      {.name = "ed25519 known_hosts line", .host_key = ed_line},
      {.name = "ed25519 type and key", .host_key = two_fields(ed_line)},
      {.name = "rsa known_hosts line", .host_key = rsa_line},
      {.name = "rsa type and key", .host_key = two_fields(rsa_line)},
      {.name = "comment after the key", .host_key = ed_line + " peer-host", .key = "err.deploy.ssh_parse_host_key"},
      {.name = "another server's key",
       .host_key = (*other)->KnownHostsLine("ed25519"),
       .key = "err.deploy.ssh_handshake",
       .cause = "ssh ssh handshake: host key mismatch: target key does not match configured host_key"},
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp_->Path() / ("case" + std::to_string(i++));
    fs::create_directories(dir);
    Options o = RootOptions(dir / "site.crt", dir / "site.key");
    o["host_key"] = c.host_key;
    const std::size_t log_before = sshd_->Log().size();
    auto r = Deploy("ssh", o, MakeBundle(*m));
    if (c.key.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Message, "ssh uploaded certificate for example.com to 127.0.0.1");
      EXPECT_EQ(Read(dir / "site.key"), m->KeyPEM);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), c.key) << r.error().Message();
    if (!c.cause.empty()) {
      EXPECT_EQ(r.error().Message(), c.cause);
    }
    EXPECT_FALSE(fs::exists(dir / "site.crt"));
    EXPECT_FALSE(fs::exists(dir / "site.key"));
    if (c.key != "err.deploy.ssh_handshake") continue;
    // The server saw the connection end before any login was tried. The end of
    // the previous case's connection may be logged after log_before was taken,
    // so only what follows this case's own "Connection from" line counts.
    std::string seen;
    EXPECT_TRUE(base::testing::Eventually(
        [&] {
          seen = sshd_->Log().substr(log_before);
          const std::size_t own = seen.rfind("Connection from ");
          if (own == std::string::npos) return false;
          seen = seen.substr(own);
          return seen.find("Connection closed by") != std::string::npos ||
                 seen.find("Received disconnect from") != std::string::npos ||
                 seen.find("Disconnected from") != std::string::npos;
        },
        "sshd logs the end of the connection"));
    EXPECT_NE(seen.find("[preauth]"), std::string::npos) << seen;
    for (const char* auth : {"Accepted", "Failed", "Postponed", "Invalid user", "authenticating user"}) {
      EXPECT_EQ(seen.find(auth), std::string::npos) << auth << " in:\n" << seen;
    }
  }
}

TEST_F(SSHTargetPeerTest, PasswordLoginWithSudoAndAQuoteInThePath) {
  auto m = MakeMaterial(tmp_->Path() / "m", "4444");
  ASSERT_TRUE(m);
  const fs::path dir = sshd_->TesterHome() / "it's a \"dir\" $HOME";
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 2000, 2000), 0);
  const fs::path cert = dir / "site's.crt";
  const fs::path key = dir / "site's.key";
  const std::size_t sudo_before = sshd_->SudoCalls().size();
  Options o = {{"host", "127.0.0.1"},
               {"port", std::to_string(sshd_->Port())},
               {"user", peers::Sshd::kTester},
               {"password", peers::Sshd::kTesterPassword},
               {"host_key", sshd_->KnownHostsLine("ed25519")},
               {"cert_path", cert.string()},
               {"key_path", key.string()},
               {"use_sudo", "true"},
               {"reload_command", "echo reloaded"}};
  auto r = Deploy("apache-ssh", o, MakeBundle(*m));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "apache-ssh deployed certificate for example.com to 127.0.0.1 and reloaded");
  EXPECT_EQ(Read(cert), m->LeafPEM + m->CAPEM);
  EXPECT_EQ(Read(key), m->KeyPEM);
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(sshd_->SudoCalls().substr(sudo_before), "tee " + cert.string() + "\nchmod 0644 " + cert.string() +
                                                        "\ntee " + key.string() + "\nchmod 0600 " + key.string() +
                                                        "\necho reloaded\n");
}

TEST_F(SSHTargetPeerTest, IPv6HostInBrackets) {
  auto m = MakeMaterial(tmp_->Path() / "m", "5555");
  ASSERT_TRUE(m);
  Options o = RootOptions(tmp_->Path() / "v6.crt", tmp_->Path() / "v6.key");
  o["host"] = "::1";
  auto r = Deploy("ssh", o, MakeBundle(*m));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "ssh uploaded certificate for example.com to ::1");
  EXPECT_EQ(Read(tmp_->Path() / "v6.key"), m->KeyPEM);
}

TEST_F(SSHTargetPeerTest, Failures) {
  auto m = MakeMaterial(tmp_->Path() / "m", "6666");
  ASSERT_TRUE(m);
  const fs::path cert = tmp_->Path() / "f.crt";
  const fs::path key = tmp_->Path() / "f.key";
  auto stranger = peers::RunTool({"sh", "-c", "ssh-keygen -q -t ed25519 -N '' -f " + (tmp_->Path() / "stranger").string() +
                                                  " && cat " + (tmp_->Path() / "stranger").string()});
  ASSERT_TRUE(stranger);
  const struct {
    std::string_view name;
    std::vector<std::pair<std::string, nlohmann::json>> set;
    std::string key;
    std::vector<std::string> texts;  // parts of the error's text
    bool cert_stays;
  } kCases[] = {
      {.name = "reload fails",
       .set = {{"reload_command", "echo broken >&2; exit 4"}},
       .key = "err.deploy.reload_failed",
       .texts = {"ssh reload failed: ssh: process exited with status 4: broken"},
       .cert_stays = true},
      {.name = "reload runs past its limit",
       .set = {{"reload_command", "sleep 30"}, {"timeout_seconds", "1"}},
       .key = "err.deploy.reload_failed",
       .texts = {"ssh reload failed: the command on the target did not finish within 1 seconds: "},
       .cert_stays = true},
      {.name = "certificate folder missing",
       .set = {{"cert_path", "/nonexistent/dir/f.crt"}},
       .key = "err.deploy.ssh_upload_cert",
       .texts = {"ssh upload cert: ssh: process exited with status 1: tee: /nonexistent/dir/f.crt: No such file or directory"}},
      {.name = "key folder missing",
       .set = {{"key_path", "/nonexistent/dir/f.key"}},
       .key = "err.deploy.ssh_upload_key",
       .texts = {"ssh upload key: ssh: process exited with status 1: tee: /nonexistent/dir/f.key: No such file or directory"},
       .cert_stays = true},
      {.name = "key not authorised",
       .set = {{"private_key", *stranger}},
       .key = "err.deploy.ssh_handshake",
       .texts = {"ssh ssh handshake: ", "unable to authenticate"}},
      {.name = "wrong password",
       .set = {{"private_key", ""}, {"user", peers::Sshd::kTester}, {"password", "wrong"}},
       .key = "err.deploy.ssh_handshake",
       .texts = {"unable to authenticate, attempted methods [none password]"}},
      {.name = "encrypted key without passphrase",
       .set = {{"private_key", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n"}},
       .key = "err.deploy.ssh_parse_key",
       .texts = {"parse private_key: "}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(cert);
    fs::remove(key);
    Options o = RootOptions(cert, key);
    for (const auto& [k, v] : c.set) o[k] = v;
    auto r = Deploy("ssh", o, MakeBundle(*m));
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), c.key) << r.error().Message();
    for (const auto& t : c.texts) EXPECT_NE(r.error().Message().find(t), std::string::npos) << r.error().Message();
    EXPECT_EQ(fs::exists(cert), c.cert_stays);
  }
}

}  // namespace
}  // namespace quorvane::deploy
