// The mail and directory detectors in the discovery test host: postfix,
// dovecot and slapd chrooted into it with Debian's layouts, each checked by
// its own tool first. The scan gives exactly the expected applications,
// and every TLS endpoint serves the certificate the report names.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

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

constexpr std::string_view kHost = "host.test";

TEST(MailServicesHostTest, InTheTestHost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces and mounts";
  for (const char* p : {"unshare", "ip", "openssl", "postfix", "dovecot", "doveconf", "slapd", "slapadd", "slaptest",
                        "chroot"}) {
    if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  auto out = peers::RunInHostNamespace("MailServicesNamespaceTest.*");
  ASSERT_TRUE(out) << out.error().Message();
}

// The daemons start once for the binary's run inside the namespace; each
// test scans their host again, since one of them changes Postfix.
class MailServicesNamespaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!peers::InHostNamespace()) return;
    auto made = HostRoot::Make();
    if (!made) {
      failed_ = made.error().Message();
      return;
    }
    host_ = std::move(*made);
    StartDaemons(*host_);
    if (failed_.empty()) failed_ = ::testing::Test::HasFatalFailure() ? "the daemons did not start" : "";
  }
  static void TearDownTestSuite() {
    if (host_) hostdaemons::StopMail(*host_);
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
    host.hostname = std::string(kHost);
    host.path = "/usr/bin:/usr/sbin";
    host.trust = unixTrust::ForEnv();
    return Scan(base::Context::Background(), host);
  }
  static std::vector<std::string> Lines(const Report& r, std::map<std::string, std::string>& thumbprints) {
    std::vector<std::string> got;
    for (const auto& a : r.Apps) {
      if (a.Kind == "tlsport") continue;
      got.push_back(Line(a));
      if (a.Cert) thumbprints[a.Kind + " " + a.Name] = a.Cert->Thumbprint;
    }
    return got;
  }

  static void StartDaemons(HostRoot& h);

  static inline std::unique_ptr<HostRoot> host_;
  static inline std::string failed_;
  static inline int smtp = 0, imaps = 0, ldaps = 0;
  static inline std::map<std::string, std::string> fp;
};

void MailServicesNamespaceTest::StartDaemons(HostRoot& h) {
  auto started = hostdaemons::StartMail(h);
  ASSERT_TRUE(started) << started.error().Message();
  smtp = started->SMTP;
  imaps = started->IMAPS;
  ldaps = started->LDAPS;
  fp = started->Thumbprints;
}

TEST_F(MailServicesNamespaceTest, DetectorsAgainstTheRealDaemons) {
  const Report r = ScanHost();
  EXPECT_TRUE(r.Errors.empty()) << r.Errors[0];
  std::map<std::string, std::string> thumbprints;
  const std::vector<std::string> want = {
      "postfix|SMTP|/etc/postfix/main.cf|host.test|25,465,587|tls|/etc/postfix/ssl/smtp.crt|"
      "/etc/postfix/ssl/smtp.key|||service cert_path=/etc/postfix/ssl/smtp.crt key_path=/etc/postfix/ssl/smtp.key "
      "reload_command=postfix reload",
      "dovecot|IMAP/POP3|/etc/dovecot/dovecot.conf|host.test|993,995|tls|/etc/dovecot/private/a.pem|"
      "/etc/dovecot/private/a.key|||service cert_path=/etc/dovecot/private/a.pem key_path=/etc/dovecot/private/a.key "
      "reload_command=doveadm reload",
      "dovecot|local.example.test|/etc/dovecot/conf.d/10-ssl.conf|local.example.test|993,995|tls|"
      "/etc/dovecot/private/local.pem|/etc/dovecot/private/local.key|||service "
      "cert_path=/etc/dovecot/private/local.pem key_path=/etc/dovecot/private/local.key reload_command=doveadm reload",
      "openldap||/etc/ldap/slapd.d/cn=config.ldif|host.test|636|tls|/etc/ldap/tls/server.crt|"
      "/etc/ldap/tls/server.key|||service cert_path=/etc/ldap/tls/server.crt key_path=/etc/ldap/tls/server.key "
      "reload_command=systemctl restart slapd",
  };
  EXPECT_EQ(Lines(r, thumbprints), want);

  EXPECT_EQ(Served(smtp, "", "smtp"), thumbprints["postfix SMTP"]);
  EXPECT_EQ(Served(imaps, ""), thumbprints["dovecot IMAP/POP3"]);
  EXPECT_EQ(Served(imaps, "local.example.test"), thumbprints["dovecot local.example.test"]);
  EXPECT_EQ(Served(ldaps, ""), thumbprints["openldap "]);
  for (const auto& [name, want_fp] : std::map<std::string, std::string>{{"postfix SMTP", fp["postfix"]},
                                                                         {"dovecot IMAP/POP3", fp["dovecot"]},
                                                                         {"dovecot local.example.test", fp["local"]},
                                                                         {"openldap ", fp["slapd"]}}) {
    EXPECT_EQ(thumbprints[name], want_fp) << name;
  }
}

// Postfix with chain files only, and with Debian's snakeoil pair.
TEST_F(MailServicesNamespaceTest, PostfixVariants) {
  HostRoot& h = *host_;
  const std::string R = h.Root();
  const struct {
    std::string name, tls, want;
  } kCases[] = {
      {"chain files only",
       "smtpd_tls_chain_files = /etc/postfix/ssl/smtp.key, /etc/postfix/ssl/smtp.crt\n",
       "postfix|SMTP|/etc/postfix/main.cf|host.test|25,465,587|tls|/etc/postfix/ssl/smtp.crt||||"},
      {"the snakeoil pair",
       "smtpd_tls_cert_file = /etc/ssl/certs/ssl-cert-snakeoil.pem\n"
       "smtpd_tls_key_file = /etc/ssl/private/ssl-cert-snakeoil.key\n",
       "postfix|SMTP|/etc/postfix/main.cf|host.test|25,465,587|tls|/etc/ssl/certs/ssl-cert-snakeoil.pem|"
       "/etc/ssl/private/ssl-cert-snakeoil.key|system||"},
  };
  MakeCert(h, "/etc/ssl/certs/ssl-cert-snakeoil.pem", "/etc/ssl/private/ssl-cert-snakeoil.key", "snakeoil.test");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(h.WriteFile("/etc/postfix/main.cf", hostdaemons::PostfixMain(c.tls)));
    auto ok = RunTool({"chroot", R, "sh", "-c",
                       "touch -d '-10 seconds' /etc/postfix/main.cf && postfix -c /etc/postfix check && "
                       "postfix -c /etc/postfix reload"});
    ASSERT_TRUE(ok) << ok.error().Message();
    std::map<std::string, std::string> thumbprints;
    const auto lines = Lines(ScanHost(), thumbprints);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.want);
    EXPECT_EQ(Served(smtp, "", "smtp"), thumbprints["postfix SMTP"]);
  }
}

}  // namespace
}  // namespace quorvane::discover
