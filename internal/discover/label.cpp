#include <map>
#include <string>

#include "discover/report.h"

namespace quorvane::discover {

namespace {

const std::map<std::string, std::string, std::less<>>& Labels() {
  static const auto* const kLabels = new std::map<std::string, std::string, std::less<>>{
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
  };
  return *kLabels;
}

}  // namespace

std::string Label(std::string_view kind) {
  const auto& labels = Labels();
  if (auto it = labels.find(kind); it != labels.end()) return it->second;
  return std::string(kind);
}

}  // namespace quorvane::discover
