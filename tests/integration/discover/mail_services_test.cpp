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

std::string P(int port) { return std::to_string(port); }

void Must(const std::vector<std::string>& args) {
  auto ok = RunTool(args);
  ASSERT_TRUE(ok) << ok.error().Message();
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
  static void TearDownTestSuite() { host_.reset(); }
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

constexpr std::string_view kPostfixMaster =
    "cleanup   unix  n - n - 0 cleanup\nqmgr      unix  n - n 300 1 qmgr\ntlsmgr    unix  - - n 1000? 1 tlsmgr\n"
    "rewrite   unix  - - n - - trivial-rewrite\nbounce    unix  - - n - 0 bounce\n"
    "defer     unix  - - n - 0 bounce\ntrace     unix  - - n - 0 bounce\nverify    unix  - - n - 1 verify\n"
    "flush     unix  n - n 1000? 0 flush\nproxymap  unix  - - n - - proxymap\nsmtp      unix  - - n - - smtp\n"
    "relay     unix  - - n - - smtp\nerror     unix  - - n - - error\nretry     unix  - - n - - error\n"
    "discard   unix  - - n - - discard\nanvil     unix  - - n - 1 anvil\nscache    unix  - - n - 1 scache\n"
    "showq     unix  n - n - - showq\npostlog   unix-dgram n - n - 1 postlogd\n";

std::string PostfixMain(const std::string& tls) {
  return "compatibility_level = 3.6\nqueue_directory = /var/spool/postfix\ndata_directory = /var/lib/postfix\n"
         "mail_owner = postfix\nsetgid_group = postdrop\nmydomain = example.test\nmyhostname = $mydomain\n"
         "mydestination =\ninet_interfaces = 127.0.0.1\ninet_protocols = ipv4\nmaillog_file = /dev/stdout\n"
         "alias_maps =\nalias_database =\nsmtpd_peername_lookup = no\nsmtp_dns_support_level = disabled\n"
         "default_transport = error:no relay\nrelay_transport = error:no relay\n" +
         tls + "smtpd_tls_security_level = may\n";
}

void MailServicesNamespaceTest::StartDaemons(HostRoot& h) {
  smtp = peers::FreePort();
  imaps = peers::FreePort();
  ldaps = peers::FreePort();
  const std::string R = h.Root();

  // postfix: a certificate setting continued on its next line and a host
  // name made of another setting.
  fp["postfix"] = MakeCert(h, "/etc/postfix/ssl/smtp.crt", "/etc/postfix/ssl/smtp.key", "smtp.example.test");
  ASSERT_TRUE(h.WriteFile("/etc/postfix/main.cf", PostfixMain("smtpd_tls_cert_file =\n    /etc/postfix/ssl/smtp.crt\n"
                                                              "smtpd_tls_key_file = /etc/postfix/ssl/smtp.key\n")));
  ASSERT_TRUE(h.WriteFile("/etc/postfix/master.cf",
                          "127.0.0.1:" + P(smtp) + " inet n - n - - smtpd\n" + std::string(kPostfixMaster)));
  for (const char* d : {"/var/spool/postfix", "/var/lib/postfix"}) std::filesystem::create_directories(h.Real(d));
  // The package's own list of its files and maps, which the check reads.
  for (const char* f : {"postfix-files", "dynamicmaps.cf"}) {
    const std::string from = std::string("/etc/postfix/") + f;
    if (std::filesystem::exists(from)) std::filesystem::copy_file(from, h.Real(from));
  }
  for (const char* d : {"postfix-files.d", "dynamicmaps.cf.d"}) {
    const std::string from = std::string("/etc/postfix/") + d;
    if (std::filesystem::is_directory(from)) std::filesystem::copy(from, h.Real(from));
  }
  Must({"chroot", R, "sh", "-c",
                       "chown postfix /var/lib/postfix && touch -d '-10 seconds' /etc/postfix/main.cf "
                       "/etc/postfix/master.cf && postfix -c /etc/postfix check"});

  // dovecot: includes, the global pair and a local_name block with its own.
  fp["dovecot"] = MakeCert(h, "/etc/dovecot/private/a.pem", "/etc/dovecot/private/a.key", "imap.example.test");
  fp["local"] = MakeCert(h, "/etc/dovecot/private/local.pem", "/etc/dovecot/private/local.key", "local.example.test");
  ASSERT_TRUE(h.WriteFile("/etc/dovecot/dovecot.conf",
                          "protocols = imap\nlisten = 127.0.0.1\nbase_dir = /run/dovecot\n"
                          "log_path = /var/log/peers/dovecot-own.log\n!include conf.d/*.conf\n"));
  ASSERT_TRUE(h.WriteFile("/etc/dovecot/conf.d/10-ssl.conf",
                          "ssl = required\nssl_cert = </etc/dovecot/private/a.pem\n"
                          "ssl_key = </etc/dovecot/private/a.key\nssl_dh = </usr/share/dovecot/dh.pem\n"
                          "local_name local.example.test {\n  ssl_cert = </etc/dovecot/private/local.pem\n"
                          "  ssl_key = </etc/dovecot/private/local.key\n}\n"));
  ASSERT_TRUE(h.WriteFile("/etc/dovecot/conf.d/20-service.conf",
                          "default_internal_user = dovecot\ndefault_login_user = dovenull\n"
                          "passdb {\n  driver = passwd-file\n  args = /etc/dovecot/users\n}\n"
                          "userdb {\n  driver = static\n  args = uid=2000 gid=2000 home=/tmp/%u\n}\n"
                          "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
                          "  inet_listener imaps {\n    port = " + P(imaps) + "\n    ssl = yes\n  }\n}\n"));
  ASSERT_TRUE(h.WriteFile("/etc/dovecot/users", "alice:{PLAIN}alice-pw\n"));
  Must({"chroot", R, "doveconf", "-n", "-c", "/etc/dovecot/dovecot.conf"});

  // slapd: cn=config made by slapadd with the TLS attributes.
  fp["slapd"] = MakeCert(h, "/etc/ldap/tls/server.crt", "/etc/ldap/tls/server.key", "ldap.example.test");
  ASSERT_TRUE(h.WriteFile("/tmp/config.ldif",
                          "dn: cn=config\nobjectClass: olcGlobal\ncn: config\nolcPidFile: /run/slapd.pid\n"
                          "olcTLSCertificateFile: /etc/ldap/tls/server.crt\n"
                          "olcTLSCertificateKeyFile: /etc/ldap/tls/server.key\n\n"
                          "dn: cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: schema\n\n"
                          "dn: olcDatabase={-1}frontend,cn=config\nobjectClass: olcDatabaseConfig\n"
                          "objectClass: olcFrontendConfig\nolcDatabase: {-1}frontend\n\n"
                          "dn: olcDatabase={0}config,cn=config\nobjectClass: olcDatabaseConfig\n"
                          "olcDatabase: {0}config\nolcAccess: {0}to * by * none\n"));
  std::filesystem::create_directories(h.Real("/etc/ldap/slapd.d"));
  Must({"chroot", R, "slapadd", "-n0", "-F", "/etc/ldap/slapd.d", "-l", "/tmp/config.ldif"});
  Must({"chroot", R, "slaptest", "-u", "-F", "/etc/ldap/slapd.d"});

  ASSERT_TRUE(h.Start("postfix", {"/usr/sbin/postfix", "-c", "/etc/postfix", "start-fg"}));
  ASSERT_TRUE(h.Start("dovecot", {"/usr/sbin/dovecot", "-F", "-c", "/etc/dovecot/dovecot.conf"}));
  ASSERT_TRUE(h.Start("slapd", {"/usr/sbin/slapd", "-d", "0", "-h", "ldaps://127.0.0.1:" + P(ldaps) + "/", "-F",
                                "/etc/ldap/slapd.d"}));
  for (int p : {smtp, imaps, ldaps}) {
    ASSERT_TRUE(peers::WaitTCP(p)) << p << "\n" << h.Log("postfix") << h.Log("dovecot") << h.Log("slapd");
  }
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
    ASSERT_TRUE(h.WriteFile("/etc/postfix/main.cf", PostfixMain(c.tls)));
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
