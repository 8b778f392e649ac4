#include <gtest/gtest.h>

#include <string_view>

#include "discover/report.h"

namespace quorvane::discover {
namespace {

TEST(LabelTest, EveryKindOfTheTableAndOthersUnchanged) {
  const struct {
    std::string_view kind, label;
  } kCases[] = {
      {"nginx", "NGINX"},
      {"apache", "Apache"},
      {"traefik", "Traefik"},
      {"haproxy", "HAProxy"},
      {"caddy", "Caddy"},
      {"lighttpd", "lighttpd"},
      {"postfix", "Postfix"},
      {"dovecot", "Dovecot"},
      {"postgresql", "PostgreSQL"},
      {"mysql", "MySQL"},
      {"mariadb", "MariaDB"},
      {"proxmox", "Proxmox VE"},
      {"proxmox-backup", "Proxmox Backup Server"},
      {"cockpit", "Cockpit"},
      {"webmin", "Webmin"},
      {"grafana", "Grafana"},
      {"gitea", "Gitea"},
      {"httpsys", "HTTP.sys"},
      {"tlsport", "TLS service"},
      {"mosquitto", "Mosquitto"},
      {"tomcat", "Apache Tomcat"},
      {"keycloak", "Keycloak"},
      {"enaio", "enaio gateway"},
      {"openldap", "OpenLDAP"},
      {"gitlab", "GitLab"},
      {"iis", "IIS"},
      {"exchange", "Exchange"},
      {"rdp", "Remote Desktop (RDP)"},
      {"winrm", "WinRM"},
      {"mssql", "SQL Server"},
      {"mailstore", "MailStore Server"},
      {"prtg", "PRTG Network Monitor"},
      {"scriptrunner", "ScriptRunner"},
      {"docker", "Docker"},
      // Not in the table: shown as reported, no folding or trimming.
      {"NGINX", "NGINX"},
      {"Nginx", "Nginx"},
      {" nginx", " nginx"},
      {"redis", "redis"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(Label(c.kind), c.label) << c.kind;
}

}  // namespace
}  // namespace quorvane::discover
