// PostgreSQL, MySQL and MariaDB, Proxmox, Cockpit, Webmin, Grafana and
// GitLab on fixture roots, on Linux and through a Windows registry.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"
#include "discover/services_internal.h"

namespace quorvane::discover {
namespace {

using testing::ScanKinds;
using testing::TestRoot;
using Files = std::map<std::string, std::string>;

Suggestion DBService(std::string cert, std::string key, std::string reload) {
  Suggestion s{.Type = "service", .Config = {{"cert_path", cert}}};
  if (!key.empty()) s.Config["key_path"] = key;
  if (!reload.empty()) s.Config["reload_command"] = reload;
  return s;
}

std::vector<App> ScanFiles(const Files& files, std::string_view kind, bool host = true) {
  TestRoot root;
  for (const auto& [path, text] : files) {
    if (text == "/") {
      root.Folder(path);
    } else {
      root.File(path, text);
    }
  }
  env e = root.Env(false);
  if (host) e.hostname = "host.test";
  Report r = ScanKinds(e, {kind});
  EXPECT_TRUE(r.Errors.empty()) << kind << ": " << (r.Errors.empty() ? "" : r.Errors[0]);
  return r.Apps;
}

TEST(PostgreSQLTest, Settings) {
  const std::string conf = "/etc/postgresql/15/main/postgresql.conf";
  const std::string data = "/var/lib/postgresql/15/main";
  auto pg = [&](std::string port, bool tls, std::string cert, std::string key) {
    App a{.Kind = "postgresql",
          .Name = "15/main",
          .Source = conf,
          .Listen = {port},
          .TLS = tls,
          .CertFile = cert,
          .KeyFile = key};
    if (tls) a.Suggest = DBService(cert, key, "systemctl reload postgresql");
    return a;
  };
  const struct {
    std::string_view name;
    Files files;
    std::vector<App> want;
  } kCases[] = {
      {"on without files: server.crt in the data folder",
       {{conf, "ssl = on\ndata_directory = '" + data + "'\n"}},
       {pg("5432", true, data + "/server.crt", data + "/server.key")}},
      {"absolute files and a port",
       {{conf,
         "ssl = true\nport 5433\nssl_cert_file = '/etc/ssl/a.pem'\n"
         "ssl_key_file = 'b.key'\n"}},
       {pg("5433", true, "/etc/ssl/a.pem", "/etc/postgresql/15/main/b.key")}},
      {"data folder from an included folder",
       {{conf, "include_dir = 'conf.d'\nssl = on # yes\n"},
        {"/etc/postgresql/15/main/conf.d/01.conf", "data_directory = '/srv/pg'\ninclude 'missing.conf'\n"},
        {"/etc/postgresql/15/main/conf.d/02.txt", "data_directory = '/nope'\n"}},
       {pg("5432", true, "/srv/pg/server.crt", "/srv/pg/server.key")}},
      {"off, yes and 1 are no TLS", {{conf, "ssl = yes\n"}}, {pg("5432", false, "", "")}},
      {"a line of three words counts for nothing", {{conf, "ssl on now\n"}}, {pg("5432", false, "", "")}},
      {"a file elsewhere has no name and includes itself",
       {{"/var/lib/pgsql/data/postgresql.conf", "include 'postgresql.conf'\nport = 1\n"}},
       {App{.Kind = "postgresql", .Source = "/var/lib/pgsql/data/postgresql.conf", .Listen = {"1"}}}},
  };
  for (const auto& c : kCases) EXPECT_EQ(ScanFiles(c.files, "postgresql", false), c.want) << c.name;

  const std::string digits(100, '9');
  auto apps = ScanFiles({{conf, "port = " + digits + "\n"}}, "postgresql", false);
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].Listen, std::vector<std::string>{digits});
}

TEST(MySQLTest, OptionFiles) {
  const struct {
    std::string_view name;
    Files files;
    App want;
  } kCases[] = {
      {"MariaDB with hyphens and a later file",
       {{"/etc/mysql/my.cnf", "[client]\nssl-cert = /client.pem\n!includedir /etc/mysql/mariadb.conf.d/\n"},
        {"/etc/mysql/mariadb.conf.d/50-server.cnf",
         "ssl_cert = /before.pem\n[MySQLd]\nssl-cert = \"/etc/mysql/a.pem\"\nssl-key=/etc/mysql/a.key\nport = 3307\n"}},
       App{.Kind = "mariadb",
           .Source = "/etc/mysql/mariadb.conf.d/50-server.cnf",
           .Listen = {"3307"},
           .TLS = true,
           .CertFile = "/etc/mysql/a.pem",
           .KeyFile = "/etc/mysql/a.key",
           .Suggest = DBService("/etc/mysql/a.pem", "/etc/mysql/a.key", R"(mariadb -e "FLUSH SSL")")}},
      {"MySQL proper",
       {{"/etc/my.cnf", "[server]\nssl_cert=/m.pem\n[client]\nport=1\n"}},
       App{.Kind = "mysql",
           .Source = "/etc/my.cnf",
           .Listen = {"3306"},
           .TLS = true,
           .CertFile = "/m.pem",
           .Suggest = DBService("/m.pem", "", R"(mysql -e "ALTER INSTANCE RELOAD TLS")")}},
      {"the mariadbd program marks MariaDB",
       {{"/usr/sbin/mariadbd", "x"}, {"/etc/mysql/my.cnf", "[mariadbd]\nssl_cert = /x.pem\n"}},
       App{.Kind = "mariadb",
           .Source = "/etc/mysql/my.cnf",
           .Listen = {"3306"},
           .TLS = true,
           .CertFile = "/x.pem",
           .Suggest = DBService("/x.pem", "", R"(mariadb -e "FLUSH SSL")")}},
      {"no certificate",
       {{"/usr/local/etc/my.cnf", "[mysqld]\n"}},
       App{.Kind = "mysql", .Source = "/usr/local/etc/my.cnf", .Listen = {"3306"}}},
  };
  for (const auto& c : kCases) {
    const auto apps = ScanFiles(c.files, "mysql");
    ASSERT_EQ(apps.size(), 1u) << c.name;
    EXPECT_EQ(apps[0], c.want) << c.name;
  }
  EXPECT_TRUE(ScanFiles({{"/etc/mysql/conf.d", "/"}}, "mysql").empty());
}

TEST(ConsolesTest, ProxmoxCockpitWebmin) {
  const Suggestion pve =
      DBService("/etc/pve/local/pveproxy-ssl.pem", "/etc/pve/local/pveproxy-ssl.key", "systemctl restart pveproxy");
  const Suggestion cockpit = DBService("/etc/cockpit/ws-certs.d/99-quorvane.cert",
                                     "/etc/cockpit/ws-certs.d/99-quorvane.key", "systemctl restart cockpit");
  const struct {
    std::string_view name, kind;
    Files files;
    std::vector<App> want;
  } kCases[] = {
      {"Proxmox VE without a custom certificate, and the backup server",
       "proxmox",
       {{"/etc/pve/local", "/"}, {"/etc/proxmox-backup", "/"}},
       {App{.Kind = "proxmox",
            .Name = "pveproxy",
            .Source = "/etc/pve/local",
            .Hosts = {"host.test"},
            .Listen = {"8006"},
            .TLS = true,
            .CertFile = "/etc/pve/local/pve-ssl.pem",
            .KeyFile = "/etc/pve/local/pve-ssl.key",
            .Suggest = pve},
        App{.Kind = "proxmox-backup",
            .Name = "proxmox-backup-proxy",
            .Source = "/etc/proxmox-backup",
            .Hosts = {"host.test"},
            .Listen = {"8007"},
            .TLS = true,
            .CertFile = "/etc/proxmox-backup/proxy.pem",
            .KeyFile = "/etc/proxmox-backup/proxy.key",
            .Suggest = DBService("/etc/proxmox-backup/proxy.pem", "/etc/proxmox-backup/proxy.key",
                               "systemctl reload proxmox-backup-proxy")}}},
      {"Proxmox VE with a custom certificate",
       "proxmox",
       {{"/usr/bin/pveversion", "x"}, {"/etc/pve/local/pveproxy-ssl.pem", "x"}},
       {App{.Kind = "proxmox",
            .Name = "pveproxy",
            .Source = "/etc/pve/local",
            .Hosts = {"host.test"},
            .Listen = {"8006"},
            .TLS = true,
            .CertFile = "/etc/pve/local/pveproxy-ssl.pem",
            .KeyFile = "/etc/pve/local/pveproxy-ssl.key",
            .Suggest = pve}}},
      {"Cockpit: the last certificate, without its key",
       "cockpit",
       {{"/etc/cockpit/ws-certs.d/0-self.cert", "x"},
        {"/etc/cockpit/ws-certs.d/0-self.key", "x"},
        {"/etc/cockpit/ws-certs.d/50-b.cert", "x"}},
       {App{.Kind = "cockpit",
            .Source = "/etc/cockpit/ws-certs.d",
            .Hosts = {"host.test"},
            .Listen = {"9090"},
            .TLS = true,
            .CertFile = "/etc/cockpit/ws-certs.d/50-b.cert",
            .Suggest = cockpit}}},
      {"Cockpit with a pair",
       "cockpit",
       {{"/etc/cockpit/ws-certs.d/0-self.cert", "x"}, {"/etc/cockpit/ws-certs.d/0-self.key", "x"}},
       {App{.Kind = "cockpit",
            .Source = "/etc/cockpit/ws-certs.d",
            .Hosts = {"host.test"},
            .Listen = {"9090"},
            .TLS = true,
            .CertFile = "/etc/cockpit/ws-certs.d/0-self.cert",
            .KeyFile = "/etc/cockpit/ws-certs.d/0-self.key",
            .Suggest = cockpit}}},
      {"Webmin with only a key file",
       "webmin",
       {{"/etc/webmin/miniserv.conf", "port=10000\nssl=1\nkeyfile=/etc/webmin/miniserv.pem\n"}},
       {App{.Kind = "webmin",
            .Source = "/etc/webmin/miniserv.conf",
            .Hosts = {"host.test"},
            .Listen = {"10000"},
            .TLS = true,
            .CertFile = "/etc/webmin/miniserv.pem",
            .Suggest = DBService("/etc/webmin/miniserv.pem", "", "systemctl restart webmin")}}},
      {"Webmin without TLS",
       "webmin",
       {{"/etc/webmin/miniserv.conf", "ssl=0\n"}},
       {App{.Kind = "webmin", .Source = "/etc/webmin/miniserv.conf", .Hosts = {"host.test"}}}},
  };
  for (const auto& c : kCases) EXPECT_EQ(ScanFiles(c.files, c.kind), c.want) << c.name;
  for (std::string_view kind : {"proxmox", "cockpit", "webmin", "grafana", "gitlab"}) {
    EXPECT_TRUE(ScanFiles({}, kind).empty()) << kind;
  }
}

TEST(GrafanaTest, ServerSection) {
  const struct {
    std::string_view name, text;
    App want;
  } kCases[] = {
      {"https with files and a domain",
       "[server]\nprotocol = https\nhttp_port = 3443\ndomain = 'g.test'\ncert_file = /g.crt\ncert_key = \"/g.key\"\n",
       App{.Hosts = {"g.test"}, .Listen = {"3443"}, .TLS = true, .CertFile = "/g.crt", .KeyFile = "/g.key"}},
      {"localhost is no host name, h2 is TLS", "[server]\nprotocol = h2\ndomain = localhost\n", App{.TLS = true}},
      {"other sections and comments", "cert_file = /top\n[Server]\ncert_file = /no\n[server]\n;cert_file = /c\n",
       App{}},
      {"a later protocol clears TLS", "[server]\nprotocol=https\n[server]\nprotocol = http\n", App{}},
  };
  for (const auto& c : kCases) {
    App got;
    grafanaServer(got, c.text);
    EXPECT_EQ(got, c.want) << c.name;
  }

  const auto apps =
      ScanFiles({{"/etc/grafana/grafana.ini", "[server]\nprotocol = https\ncert_file = /g.crt\n"}}, "grafana");
  const std::vector<App> want = {App{.Kind = "grafana",
                                     .Source = "/etc/grafana/grafana.ini",
                                     .Listen = {"3000"},
                                     .TLS = true,
                                     .CertFile = "/g.crt",
                                     .Suggest = DBService("/g.crt", "", "systemctl restart grafana-server")}};
  EXPECT_EQ(apps, want);
  EXPECT_EQ(ScanFiles({{"/etc/grafana/grafana.ini", "[server]\ncert_file = /g.crt\n"}}, "grafana")[0].Suggest,
            std::nullopt);

  TestRoot root;
  root.Folder("/usr/local/etc/grafana/grafana.ini");
  env e = root.Env(false);
  Report r = ScanKinds(e, {"grafana"});
  EXPECT_TRUE(r.Apps.empty());
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_TRUE(r.Errors[0].starts_with("grafana: ")) << r.Errors[0];
}

TEST(GitLabTest, ExternalURL) {
  const std::string rb = "/etc/gitlab/gitlab.rb";
  const struct {
    std::string_view name, text;
    App want;
  } kCases[] = {
      {"https with GitLab's own file names", "external_url 'https://git.test'\n",
       App{.Kind = "gitlab",
           .Source = rb,
           .Hosts = {"git.test"},
           .Listen = {"443"},
           .TLS = true,
           .CertFile = "/etc/gitlab/ssl/git.test.crt",
           .KeyFile = "/etc/gitlab/ssl/git.test.key",
           .Suggest = DBService("/etc/gitlab/ssl/git.test.crt", "/etc/gitlab/ssl/git.test.key", "gitlab-ctl hup nginx")}},
      {"a path and a port leave the host alone, settings name the files",
       "# external_url 'https://old.test'\n  external_url \"https://git.test:8443/gitlab/\"\n"
       "nginx['ssl_certificate'] = \"/c.pem\" # own\nnginx['ssl_certificate_key'] = '/k.pem'\n",
       App{.Kind = "gitlab",
           .Source = rb,
           .Hosts = {"git.test"},
           .Listen = {"443"},
           .TLS = true,
           .CertFile = "/c.pem",
           .KeyFile = "/k.pem",
           .Suggest = DBService("/c.pem", "/k.pem", "gitlab-ctl hup nginx")}},
      {"http is no TLS", "external_url 'http://git.test'\nnginx['ssl_certificate'] = '/c.pem'\n",
       App{.Kind = "gitlab", .Source = rb, .Hosts = {"git.test"}, .Listen = {"443"}}},
      {"Let's Encrypt manages it", "external_url 'https://git.test'\nletsencrypt['enable'] = true\n",
       App{.Kind = "gitlab",
           .Source = rb,
           .Hosts = {"git.test"},
           .Listen = {"443"},
           .TLS = true,
           .CertFile = "/etc/gitlab/ssl/git.test.crt",
           .KeyFile = "/etc/gitlab/ssl/git.test.key",
           .Managed = "acme",
           .ManagedBy = "GitLab (Let's Encrypt)"}},
      {"no URL", "gitlab_rails['x'] = 1\n", App{.Kind = "gitlab", .Source = rb, .Listen = {"443"}}},
  };
  for (const auto& c : kCases) {
    const auto apps = ScanFiles({{rb, std::string(c.text)}}, "gitlab");
    ASSERT_EQ(apps.size(), 1u) << c.name;
    EXPECT_EQ(apps[0], c.want) << c.name;
  }
  const auto huge = gitlabApp("external_url 'https://" + std::string(4194304, 'a') + "'\n");
  ASSERT_TRUE(huge);
  EXPECT_TRUE(huge->Hosts.empty());
  EXPECT_TRUE(huge->CertFile.empty());
}

TEST(WindowsTest, DatabasesGrafanaAndMosquitto) {
  TestRoot root;
  root.File("/C/Program Files/PostgreSQL/16/data/postgresql.conf", "ssl = on\n");
  root.File("/C/Program Files/MariaDB 11/data/my.ini", "[mysqld]\nssl-cert=C:/m.pem\n");
  root.File("/D/Apps/Grafana/conf/custom.ini", "[server]\nprotocol = https\ncert_file = certs/g.crt\n");
  root.File("/C/Program Files/mosquitto/mosquitto.conf", "listener 8883\ncertfile C:\\m\\a.pem\n");
  HostAccess host;
  host.root = root.Root();
  host.goos = "windows";
  auto win = simWinSys::Load(
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services]\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Grafana]\r\n"
      "\"ImagePath\"=\"\\\"D:\\\\Apps\\\\Grafana\\\\bin\\\\nssm.exe\\\" run\"\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\mosquitto]\r\n"
      "\"ImagePath\"=\"C:\\\\Program Files\\\\mosquitto\\\\mosquitto.exe run\"\r\n",
      root.Host("/stores"));
  ASSERT_TRUE(win) << win.error().Message();
  host.win = std::shared_ptr<winSys>(std::move(*win));
  env e = newEnv(host);
  Report r = ScanKinds(e, {"postgresql", "mysql", "grafana", "mosquitto"});
  ASSERT_EQ(r.Apps.size(), 4u) << (r.Errors.empty() ? "" : r.Errors[0]);
  EXPECT_EQ(r.Apps[0].CertFile, "C:\\Program Files\\PostgreSQL\\16\\data\\server.crt");
  EXPECT_EQ(r.Apps[0].Suggest, DBService("C:\\Program Files\\PostgreSQL\\16\\data\\server.crt",
                                       "C:\\Program Files\\PostgreSQL\\16\\data\\server.key", ""));
  EXPECT_EQ(r.Apps[1].Kind, "mariadb");
  // Written with "/" in my.ini, reported in the one Windows form.
  EXPECT_EQ(r.Apps[1].CertFile, "C:\\m.pem");
  EXPECT_EQ(r.Apps[1].Suggest, DBService("C:\\m.pem", "", ""));
  EXPECT_EQ(r.Apps[2].Source, "D:\\Apps\\Grafana\\conf\\custom.ini");
  EXPECT_EQ(r.Apps[2].Suggest, DBService("D:\\Apps\\Grafana\\certs\\g.crt", "", "Restart-Service Grafana"));
  EXPECT_EQ(r.Apps[3].Suggest, DBService("C:\\m\\a.pem", "", "Restart-Service -Name 'mosquitto'"));
}

// Without a service of its own a broker on Windows gets no reload command,
// and Grafana is found through its service's AppDirectory.
TEST(WindowsTest, WithoutTheBrokerService) {
  TestRoot root;
  root.File("/C/Program Files/mosquitto/mosquitto.conf", "certfile C:\\m\\a.pem\n");
  root.File("/E/grafana/conf/defaults.ini", "[server]\nprotocol = https\ncert_file = C:\\g.crt\n");
  auto win = simWinSys::Load(
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Grafana\\Parameters]\r\n"
      "\"AppDirectory\"=\"E:\\\\grafana\\\\\"\r\n",
      root.Host("/stores"));
  ASSERT_TRUE(win) << win.error().Message();
  env e = newEnv(HostAccess{.root = root.Root(), .goos = "windows", .win = std::shared_ptr<winSys>(std::move(*win))});
  EXPECT_EQ(grafanaHome(e), "E:\\grafana");
  Report r = ScanKinds(e, {"grafana", "mosquitto"});
  ASSERT_EQ(r.Apps.size(), 2u);
  EXPECT_EQ(r.Apps[0].Suggest, DBService("C:\\g.crt", "", "Restart-Service Grafana"));
  EXPECT_EQ(r.Apps[1].Suggest, DBService("C:\\m\\a.pem", "", ""));
}

}  // namespace
}  // namespace quorvane::discover
