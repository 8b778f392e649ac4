// The Apache reader: logical lines, sections and virtual hosts, includes,
// variables and the server root, the applications and their suggestions,
// the Windows candidates, and input that is broken, huge or self-growing.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "discover/apache_internal.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"

namespace quorvane::discover {
namespace {

using testing::ScanKinds;
using testing::TestRoot;
using Strings = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

TEST(ApacheLinesTest, Table) {
  const struct {
    std::string_view name, in;
    Strings want;
  } kCases[] = {
      {"trimmed, blank and comment lines dropped", "  A b \r\n\n# c\n  #d\nE", {"A b", "E"}},
      {"a continuation joins with one blank", "A \\\nb\nC", {"A  b", "C"}},
      {"a backslash before blanks is no continuation", "A \\ \nB", {"A \\", "B"}},
      {"a comment that continues swallows the next line", "# x \\\nB\nC", {"C"}},
      {"a hash after a directive stays", "A b # c", {"A b # c"}},
      {"a file ending in a continuation loses it", "A\nB \\", {"A"}},
      {"empty", "", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apacheLines(c.in), c.want);
  }
}

Suggestion ApacheSuggestion(std::string cert, std::string key) {
  return Suggestion{.Type = "apache", .Config = {{"cert_path", std::move(cert)}, {"key_path", std::move(key)}}};
}

TEST(ApacheScanTest, VirtualHostsAndTheirApplications) {
  const std::string conf = "/etc/apache2/apache2.conf";
  const struct {
    std::string_view name;
    Files files;
    std::vector<App> want;
  } kCases[] = {
      {"ports, names and a suggestion",
       {{conf,
         "<VirtualHost *:443 [::]:443>\n ServerAlias b.test\n ServerAlias https://c.test:8443/\n"
         " ServerName a.test\n SSLEngine on\n SSLCertificateFile /etc/ssl/a.pem\n"
         " SSLCertificateKeyFile /etc/ssl/a.key\n</VirtualHost>\n<VirtualHost 10.0.0.1>\n</VirtualHost>\n"}},
       {App{.Kind = "apache", .Name = "a.test", .Source = conf, .Hosts = {"a.test", "b.test", "c.test"},
            .Listen = {"443"}, .TLS = true, .CertFile = "/etc/ssl/a.pem", .KeyFile = "/etc/ssl/a.key",
            .Suggest = ApacheSuggestion("/etc/ssl/a.pem", "/etc/ssl/a.key")},
        App{.Kind = "apache", .Source = conf, .Listen = {"80"}}}},
      {"SSLEngine without a file, a file without SSLEngine, a certificate without a key",
       {{conf,
         "SSLCertificateFile /etc/ssl/outside.pem\n<VirtualHost *:443>\nSSLEngine On\n</VirtualHost>\n"
         "<VirtualHost *:8443>\nSSLCertificateFile /etc/ssl/b.pem\n</VirtualHost>\n"}},
       {App{.Kind = "apache", .Source = conf, .Listen = {"443"}, .TLS = true},
        App{.Kind = "apache", .Source = conf, .Listen = {"8443"}, .TLS = true, .CertFile = "/etc/ssl/b.pem"}}},
      {"sections inside a virtual host, a virtual host inside IfModule",
       {{conf,
         "</Stray>\n<IfModule mod_ssl.c>\n<VirtualHost _default_:443>\n<Directory /var/www>\n</Directory>\n"
         "ServerName d.test\n</VirtualHost>\n</IfModule>\n"}},
       {App{.Kind = "apache", .Name = "d.test", .Source = conf, .Hosts = {"d.test"}, .Listen = {"443"}}}},
      {"variables: defined, undefined and redefined",
       {{conf,
         "Define SSL /etc/ssl\nDefine X first\nDefine X /etc/keys\nDefine Lonely\n<VirtualHost *:443>\n"
         "SSLCertificateFile ${SSL}/e.pem\nSSLCertificateKeyFile ${X}/e.key\n</VirtualHost>\n"
         "<VirtualHost *:443>\nSSLCertificateFile ${NOPE}/f.pem\nSSLCertificateKeyFile /f.key\n</VirtualHost>\n"}},
       {App{.Kind = "apache", .Source = conf, .Listen = {"443"}, .TLS = true, .CertFile = "/etc/ssl/e.pem",
            .KeyFile = "/etc/keys/e.key", .Suggest = ApacheSuggestion("/etc/ssl/e.pem", "/etc/keys/e.key")},
        App{.Kind = "apache", .Source = conf, .Listen = {"443"}, .TLS = true, .CertFile = "/etc/apache2/${NOPE}/f.pem",
            .KeyFile = "/f.key", .Suggest = Suggestion{.Type = "apache", .Config = {{"key_path", "/f.key"}}}}}},
      {"includes of a folder, a pattern and nothing; sections span files; the final server root",
       {{conf,
         "Include sites/\nIncludeOptional none/*.conf\nServerRoot /srv/httpd\nInclude /etc/apache2/open.conf\n"
         "SSLEngine on\nSSLCertificateFile rel.pem\nSSLCertificateKeyFile rel.key\n"
         "Include /etc/apache2/close.conf\n"},
        {"/etc/apache2/sites/b/2.conf", "<VirtualHost *:81>\n</VirtualHost>\n"},
        {"/etc/apache2/sites/a.conf", "<VirtualHost *:80>\n</VirtualHost>\n"},
        {"/etc/apache2/open.conf", "<VirtualHost *:443>\n"},
        {"/etc/apache2/close.conf", "</VirtualHost>\n<VirtualHost *:444>\n"}},
       {App{.Kind = "apache", .Source = "/etc/apache2/sites/a.conf", .Listen = {"80"}},
        App{.Kind = "apache", .Source = "/etc/apache2/sites/b/2.conf", .Listen = {"81"}},
        App{.Kind = "apache", .Source = "/etc/apache2/open.conf", .Listen = {"443"}, .TLS = true,
            .CertFile = "/srv/httpd/rel.pem", .KeyFile = "/srv/httpd/rel.key",
            .Suggest = ApacheSuggestion("/srv/httpd/rel.pem", "/srv/httpd/rel.key")}}},
      {"no virtual host gives the installation with its global name",
       {{"/etc/httpd/conf/httpd.conf", "ServerName www.test:80\nServerName other.test\n"}},
       {App{.Kind = "apache", .Source = "/etc/httpd/conf/httpd.conf", .Hosts = {"www.test"}}}},
      {"the snakeoil pair is the system's",
       {{conf,
         "<VirtualHost *:443>\nSSLEngine on\nSSLCertificateFile /etc/ssl/certs/ssl-cert-snakeoil.pem\n"
         "SSLCertificateKeyFile /etc/ssl/private/ssl-cert-snakeoil.key\n</VirtualHost>\n"}},
       {App{.Kind = "apache", .Source = conf, .Listen = {"443"}, .TLS = true,
            .CertFile = "/etc/ssl/certs/ssl-cert-snakeoil.pem", .KeyFile = "/etc/ssl/private/ssl-cert-snakeoil.key",
            .Managed = "system"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    for (const auto& [path, text] : c.files) root.File(path, text);
    env e = root.Env();
    Report r = ScanKinds(e, {"apache"});
    EXPECT_TRUE(r.Errors.empty());
    EXPECT_EQ(r.Apps, c.want);
  }
}

TEST(ApacheScanTest, IncludesThatClimbOrWalkDeepStayInsideAndBounded) {
  TestRoot root;
  root.File("/etc/apache2/apache2.conf",
            "Include ../../../../../../*/apache2/sites/*.conf\nIncludeOptional /../../*/*/*/*/*/*/*.conf\n");
  root.File("/etc/apache2/sites/a.conf", "<VirtualHost *:80>\n</VirtualHost>\n");
  for (int a = 0; a < 40; a++) {
    for (int b = 0; b < 60; b++) root.Folder("/var/" + std::to_string(a) + "/" + std::to_string(b));
  }
  env e = root.Env();
  Report r = ScanKinds(e, {"apache"});
  ASSERT_EQ(r.Apps.size(), 1u);
  EXPECT_EQ(r.Apps[0].Source, "/etc/apache2/sites/a.conf");
  const std::string note = "pattern \"/../../*/*/*/*/*/*/*.conf\": stopped after 2000 names; the rest was not searched";
  EXPECT_EQ(r.Errors, std::vector<std::string>{note});
  ASSERT_EQ(r.ErrorsMsg.size(), 1u);
  EXPECT_EQ(r.ErrorsMsg[0].String(), note);
}

TEST(ApacheScanTest, BadInput) {
  TestRoot root;
  root.File("/etc/apache2/self.conf", "Include /etc/apache2/self.conf\nInclude /etc/apache2/self.conf\n");
  env e = root.Env();
  apacheParser self(base::Context::Background(), e, "/etc/apache2");
  self.file("/etc/apache2/self.conf", 0);
  EXPECT_LE(self.filesRead().size(), 2000u);
  EXPECT_GT(self.filesRead().size(), 1000u);
  const auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  apacheParser stopped(ctx, e, "/etc/apache2");
  stopped.file("/etc/apache2/self.conf", 0);
  EXPECT_TRUE(stopped.filesRead().empty()) << "an ended scan reads no file";

  // Each definition doubles the one before; past 4 MiB a line stays as written.
  std::string chain = "Define v0 xxxxxxxxxxxxxxxx\n";
  for (int i = 1; i < 40; i++) {
    chain += "Define v" + std::to_string(i) + " ${v" + std::to_string(i - 1) + "}${v" + std::to_string(i - 1) + "}\n";
  }
  for (int i = 0; i < 2000; i++) chain += "ServerAlias ${v39}${v30}\n";
  chain += "<VirtualHost *:443>\nServerName ${v1}\n</VirtualHost>\n";
  apacheParser grow(base::Context::Background(), e, "/etc/apache2");
  grow.text(chain, "/etc/apache2/apache2.conf", 0);
  std::size_t held = 0;
  for (const auto& [k, v] : grow.vars()) held += v.size();
  EXPECT_LE(held, 4u * kMaxReadBytes);
  EXPECT_EQ(grow.vars().at("v17").size(), 16u << 17) << "the last line under 4 MiB";
  EXPECT_EQ(grow.vars().at("v18"), "${v17}${v17}");
  ASSERT_EQ(grow.vhosts().size(), 1u);
  EXPECT_EQ(grow.vhosts()[0].names, Strings{std::string(32, 'x')});

  const std::string garbage("<\0VirtualHost\xff *:1>\n</>\n\0\0<VirtualHost *:2\nServerName \"a b\n", 60);
  apacheParser junk(base::Context::Background(), e, "/etc/apache2");
  junk.text(garbage, "/etc/apache2/apache2.conf", 0);
  junk.text(std::string(4 * 1024 * 1024, 'a'), "/etc/apache2/apache2.conf", 0);
  junk.text("<VirtualHost *:3>\n" + std::string(100000, '<') + "\n</x>\n</VirtualHost>\n", "/x", 0);
  // Only the last one opens and closes: the garbage names no section, and
  // the line of brackets opens one that "</x>" closes.
  ASSERT_EQ(junk.vhosts().size(), 1u);
  EXPECT_EQ(junk.vhosts()[0].listen, Strings{"3"});
}

TEST(ApacheScanTest, WindowsCandidatesSuggestTheServiceTarget) {
  TestRoot root;
  // Found by its fixed path and again through the Apache2.4 service of the registry fixture.
  root.File("/C/Apache24/conf/httpd.conf",
            "<VirtualHost *:443>\nSSLCertificateFile conf/ssl/a.crt\n</VirtualHost>\n");
  root.File("/C/wamp64/bin/apache/apache2.4.58/conf/httpd.conf",
            "<VirtualHost *:443>\nSSLCertificateFile conf/b.crt\nSSLCertificateKeyFile conf/b.key\n</VirtualHost>\n");
  auto sys = simWinSys::Load(base::ReadFile(std::string(QV_PACKAGE_SOURCE_DIR) + "/testdata/host.reg").value(), "");
  ASSERT_TRUE(sys) << sys.error().Message();
  env e = newEnv(HostAccess{.root = root.Root(), .goos = "windows", .win = std::shared_ptr<winSys>(std::move(*sys))});
  auto r = scanApache(base::Context::Background(), e);
  ASSERT_EQ(r.apps.size(), 2u);
  EXPECT_EQ(r.apps[0].app.CertFile, "C:\\Apache24\\conf\\ssl\\a.crt");
  EXPECT_EQ(r.apps[0].app.Suggest, (Suggestion{.Type = "service",
                                              .Config = {{"cert_path", "C:\\Apache24\\conf\\ssl\\a.crt"},
                                                         {"reload_command", "Restart-Service -Name 'Apache2.4'"}}}));
  EXPECT_EQ(r.apps[0].tr.service, "Apache2.4");
  EXPECT_EQ(r.apps[1].app.Suggest,
            (Suggestion{.Type = "service",
                        .Config = {{"cert_path", "C:\\wamp64\\bin\\apache\\apache2.4.58\\conf\\b.crt"},
                                   {"key_path", "C:\\wamp64\\bin\\apache\\apache2.4.58\\conf\\b.key"}}}));
}

}  // namespace
}  // namespace quorvane::discover
