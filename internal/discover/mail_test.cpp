// Postfix, Dovecot, OpenLDAP and Mosquitto on fixture roots: settings,
// includes and their bounds, blocks and listeners, and the suggestions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discover/containers_internal.h"
#include "discover/renewal_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"

namespace quorvane::discover {
namespace {

using testing::ScanKinds;
using testing::TestRoot;
using Strings = std::vector<std::string>;

Suggestion MailService(std::string cert, std::string key, std::string reload) {
  Suggestion s{.Type = "service", .Config = {{"cert_path", cert}, {"reload_command", reload}}};
  if (!key.empty()) s.Config["key_path"] = key;
  return s;
}

env HostEnv(const TestRoot& root) {
  env e = root.Env(false);
  e.hostname = "host.test";
  return e;
}

TEST(PostfixTest, MainCf) {
  const std::string src = "/etc/postfix/main.cf";
  const struct {
    std::string_view name, conf;
    App want;
  } kCases[] = {
      {"continued certificate and a derived host name",
       "myhostname = $mydomain\nsmtpd_tls_cert_file = /etc/ssl/a\n  b.pem\nsmtpd_tls_key_file=/etc/ssl/a.key\n",
       App{.Kind = "postfix",
           .Name = "SMTP",
           .Source = src,
           .Hosts = {"host.test"},
           .Listen = {"25", "465", "587"},
           .TLS = true,
           .CertFile = "/etc/ssl/a b.pem",
           .KeyFile = "/etc/ssl/a.key",
           .Suggest = MailService("/etc/ssl/a b.pem", "/etc/ssl/a.key", "postfix reload")}},
      {"only chain files: the last, TLS, no suggestion",
       "myhostname = mx.test\nsmtpd_tls_chain_files = /k.pem, /a.pem,, /b.pem\n",
       App{.Kind = "postfix",
           .Name = "SMTP",
           .Source = src,
           .Hosts = {"mx.test"},
           .Listen = {"25", "465", "587"},
           .TLS = true,
           .CertFile = "/b.pem"}},
      {"security level may without certificates", "smtpd_tls_security_level = may\n",
       App{.Kind = "postfix",
           .Name = "SMTP",
           .Source = src,
           .Hosts = {"host.test"},
           .Listen = {"25", "465", "587"},
           .TLS = true}},
      {"smtpd_use_tls yes", "smtpd_use_tls = yes\n",
       App{.Kind = "postfix",
           .Name = "SMTP",
           .Source = src,
           .Hosts = {"host.test"},
           .Listen = {"25", "465", "587"},
           .TLS = true}},
      {"other levels are no TLS", "smtpd_tls_security_level = Encrypt\nsmtpd_use_tls = no\n",
       App{.Kind = "postfix", .Name = "SMTP", .Source = src, .Hosts = {"host.test"}, .Listen = {"25", "465", "587"}}},
  };
  for (const auto& c : kCases) {
    TestRoot root;
    root.File(src, c.conf);
    env e = HostEnv(root);
    Report r = ScanKinds(e, {"postfix"});
    EXPECT_TRUE(r.Errors.empty()) << c.name;
    ASSERT_EQ(r.Apps.size(), 1u) << c.name;
    EXPECT_EQ(r.Apps[0], c.want) << c.name;
  }
}

TEST(PostfixTest, MissingAndUnreadable) {
  TestRoot none;
  env e = HostEnv(none);
  EXPECT_TRUE(ScanKinds(e, {"postfix", "openldap", "dovecot", "mosquitto"}).Apps.empty());

  for (std::string_view conf : {"/usr/local/etc/postfix/main.cf", "/etc/openldap/slapd.conf"}) {
    TestRoot root;
    root.Folder(conf);
    env fe = HostEnv(root);
    Report r = ScanKinds(fe, {"postfix", "openldap"});
    EXPECT_TRUE(r.Apps.empty()) << conf;
    ASSERT_EQ(r.Errors.size(), 1u) << conf;
  }
}

TEST(DovecotTest, IncludesAndLocalNames) {
  TestRoot root;
  root.File("/etc/dovecot/dovecot.conf",
            "protocols = imap pop3 # both\n!include conf.d/*.conf\n!include_try /etc/dovecot/missing.conf\n");
  root.File("/etc/dovecot/conf.d/10-ssl.conf",
            "ssl = required\nssl_cert = </etc/dovecot/private/a.pem\nssl_key = </etc/dovecot/private/a.key\n"
            "local_name mail.test imap.test {\n  ssl_cert = </etc/dovecot/b.pem\n  ssl_key = </etc/dovecot/b.key\n}\n"
            "local_name plain.test {\n  ssl = no\n}\n");
  root.File("/etc/dovecot/conf.d/20-nossl.conf", "protocol imap {\n}\nssl_server_key_file = /etc/dovecot/c.key\n");
  env e = HostEnv(root);
  Report r = ScanKinds(e, {"dovecot"});
  const std::vector<App> want = {
      App{.Kind = "dovecot",
          .Name = "IMAP/POP3",
          .Source = "/etc/dovecot/dovecot.conf",
          .Hosts = {"host.test"},
          .Listen = {"993", "995"},
          .TLS = true,
          .CertFile = "/etc/dovecot/private/a.pem",
          .KeyFile = "/etc/dovecot/c.key",
          .Suggest = MailService("/etc/dovecot/private/a.pem", "/etc/dovecot/c.key", "doveadm reload")},
      App{.Kind = "dovecot",
          .Name = "mail.test",
          .Source = "/etc/dovecot/conf.d/10-ssl.conf",
          .Hosts = {"mail.test", "imap.test"},
          .Listen = {"993", "995"},
          .TLS = true,
          .CertFile = "/etc/dovecot/b.pem",
          .KeyFile = "/etc/dovecot/b.key",
          .Suggest = MailService("/etc/dovecot/b.pem", "/etc/dovecot/b.key", "doveadm reload")},
      App{.Kind = "dovecot",
          .Name = "plain.test",
          .Source = "/etc/dovecot/conf.d/10-ssl.conf",
          .Hosts = {"plain.test"},
          .Listen = {"993", "995"}},
  };
  EXPECT_EQ(r.Apps, want);
}

TEST(DovecotTest, SelfIncludeIsBounded) {
  TestRoot root;
  root.File("/etc/dovecot/dovecot.conf", "!include dovecot.conf\n!include dovecot.conf\nssl_cert = </a.pem\n");
  env e = HostEnv(root);
  Report r = ScanKinds(e, {"dovecot"});
  ASSERT_EQ(r.Apps.size(), 1u);
  EXPECT_EQ(r.Apps[0].CertFile, "/a.pem");
}

TEST(OpenLDAPTest, Attributes) {
  const struct {
    std::string_view name, path, conf;
    std::string cert, key;
  } kCases[] = {
      {"cn=config attributes", "/etc/ldap/slapd.d/cn=config.ldif",
       "dn: cn=config\nolcTLSCertificateFile: /etc/ldap/a.pem\nolcTLSCertificateKeyFile: /etc/ldap/a.key\n",
       "/etc/ldap/a.pem", "/etc/ldap/a.key"},
      {"slapd.conf directives in any case, the later wins", "/usr/local/etc/openldap/slapd.conf",
       "TLSCertificateFile /x.pem\n  tlscertificatefile\t/y.pem\nTLSCERTIFICATEKEYFILE /y.key\nTLSCACertificateFile "
       "/ca\n",
       "/y.pem", "/y.key"},
      {"no certificate", "/etc/openldap/slapd.conf", "database mdb\n", "", ""},
  };
  for (const auto& c : kCases) {
    TestRoot root;
    root.File(c.path, c.conf);
    env e = HostEnv(root);
    Report r = ScanKinds(e, {"openldap"});
    ASSERT_EQ(r.Apps.size(), 1u) << c.name;
    App want{.Kind = "openldap",
             .Source = std::string(c.path),
             .Hosts = {"host.test"},
             .Listen = {"636"},
             .TLS = !c.cert.empty(),
             .CertFile = c.cert,
             .KeyFile = c.key};
    if (!c.cert.empty()) want.Suggest = MailService(c.cert, c.key, "systemctl restart slapd");
    EXPECT_EQ(r.Apps[0], want) << c.name;
  }
}

TEST(OpenLDAPTest, OneHugeLine) {
  TestRoot root;
  root.File("/etc/openldap/slapd.conf", "TLSCertificateFile " + std::string(4194304 - 20, 'a'));
  env e = HostEnv(root);
  Report r = ScanKinds(e, {"openldap"});
  ASSERT_EQ(r.Apps.size(), 1u);
  EXPECT_EQ(r.Apps[0].CertFile.size(), 4194304u - 20);
}

TEST(MosquittoTest, Listeners) {
  const std::string src = "/etc/mosquitto/mosquitto.conf";
  TestRoot root;
  root.File(src,
            "listener 1883\nlistener 8883 0.0.0.0 # tls\ncertfile /m/a.pem\nkeyfile /m/a.key\n"
            "include_dir /etc/mosquitto/conf.d\n");
  root.File("/etc/mosquitto/conf.d/b.conf", "listener 9883\ncertfile /m/b.pem\ninclude_dir /etc/mosquitto/conf.d\n");
  root.File("/etc/mosquitto/conf.d/c.txt", "listener 1\ncertfile /m/c.pem\n");
  env e = HostEnv(root);
  Report r = ScanKinds(e, {"mosquitto"});
  // The folder includes itself: b.conf is read at every level up to three.
  std::vector<App> want = {App{.Kind = "mosquitto",
                               .Name = "listener 8883",
                               .Source = src,
                               .Hosts = {"host.test"},
                               .Listen = {"8883"},
                               .TLS = true,
                               .CertFile = "/m/a.pem",
                               .KeyFile = "/m/a.key",
                               .Suggest = MailService("/m/a.pem", "/m/a.key", "systemctl reload mosquitto")}};
  for (int i = 0; i < 3; i++) {
    want.push_back(App{.Kind = "mosquitto",
                       .Name = "listener 9883",
                       .Source = "/etc/mosquitto/conf.d/b.conf",
                       .Hosts = {"host.test"},
                       .Listen = {"9883"},
                       .TLS = true,
                       .CertFile = "/m/b.pem",
                       .Suggest = MailService("/m/b.pem", "", "systemctl reload mosquitto")});
  }
  EXPECT_EQ(r.Apps, want);

  TestRoot plain;
  plain.File("/usr/local/etc/mosquitto/mosquitto.conf", "listener 1883\nlistener 1884\nallow_anonymous true\n");
  env pe = HostEnv(plain);
  r = ScanKinds(pe, {"mosquitto"});
  const std::vector<App> one = {App{.Kind = "mosquitto",
                                    .Name = "listener 1884",
                                    .Source = "/usr/local/etc/mosquitto/mosquitto.conf",
                                    .Hosts = {"host.test"},
                                    .Listen = {"1884"}}};
  EXPECT_EQ(r.Apps, one);
}

// Includes that fan out at every level: the scan's deadline ends them.
TEST(IncludeTest, FanOutEndsWithTheScan) {
  TestRoot root;
  root.File("/etc/dovecot/dovecot.conf", "!include conf.d/*.conf\n");
  root.File("/etc/mosquitto/mosquitto.conf", "include_dir /etc/dovecot/conf.d\n");
  root.File("/etc/postgresql/15/main/postgresql.conf", "include_dir '/etc/dovecot/conf.d'\n");
  for (int i = 0; i < 1000; i++) {
    root.File("/etc/dovecot/conf.d/" + std::to_string(i) + ".conf",
              "!include *.conf\ninclude_dir /etc/dovecot/conf.d\ninclude_dir '.'\n");
  }
  env e = HostEnv(root);
  for (std::string_view kind : {"dovecot", "mosquitto", "postgresql"}) {
    scanSteps steps;
    steps.rows.clear();
    for (const auto& row : scanners()) {
      if (row.kind == kind) steps.rows.push_back(row);
    }
    steps.deadline = std::chrono::seconds(1);
    steps.dropClaimed = nullptr;
    steps.detectRenewal = nullptr;
    Report r = scan(base::Context::Background(), e, steps);
    ASSERT_FALSE(r.Errors.empty()) << kind;
    EXPECT_TRUE(r.Errors.back().starts_with("scan stopped: ")) << kind << ": " << r.Errors.back();
  }
}

}  // namespace
}  // namespace quorvane::discover
