#include "deploy/catalog.h"

#include <algorithm>

namespace quorvane::deploy {
namespace {

// The option fields the three SSH types share.
std::vector<FieldSpec> SSHFields() {
  return {
      {.Key = "host", .Label = "Host", .Placeholder = "server.example.com", .Required = true},
      {.Key = "port", .Label = "Port", .Placeholder = "22"},
      {.Key = "user", .Label = "User", .Placeholder = "deploy", .Required = true},
      {.Key = "password", .Label = "Password", .Help = "Leave empty when using a private key.", .Secret = true},
      {.Key = "private_key", .Label = "Private key (PEM)", .Secret = true, .Textarea = true},
      {.Key = "key_passphrase", .Label = "Key passphrase", .Secret = true},
      {.Key = "host_key", .Label = "Host key (known_hosts line)", .Help = "Required unless host-key checking is disabled."},
      {.Key = "cert_path", .Label = "Remote certificate path", .Placeholder = "/etc/nginx/ssl/site.crt", .Required = true},
      {.Key = "key_path", .Label = "Remote key path", .Placeholder = "/etc/nginx/ssl/site.key", .Required = true},
      {.Key = "reload_command", .Label = "Reload command", .Help = "Leave empty for the default; \"none\" to skip.", .Command = true},
  };
}

// The one table; built on first use and never changed.
const std::vector<DeployerInfo>& CatalogTable() {
  static const std::vector<DeployerInfo> table = {
      {.Type = "file",
       .Label = "File (PEM)",
       .Description = "Write certificate, key and chain as PEM files to a directory.",
       .LogoCode = "file",
       .Server = true,
       .Fields = {
         {.Key = "path", .Label = "Output directory", .Placeholder = "/etc/ssl/quorvane", .Help = "A local directory or a Windows share (UNC path such as \\\\server\\share\\certs). For a share, the service account must be allowed to write there; a service running as LocalSystem uses the computer account (DOMAIN\\HOST$).", .Required = true},
         {.Key = "files", .Label = "Files to write", .Placeholder = "cert, fullchain, chain, privkey", .Help = "Comma-separated; empty writes all of them. Limit this to what the target reads, so the private key is not left where it is not needed. NGINX typically needs \"fullchain, privkey\"."},
     }},
      {.Type = "pfx",
       .Label = "PFX / PKCS#12",
       .Description = "Export a PFX file for Windows, Java keystores and appliances.",
       .LogoCode = "pfx",
       .Server = true,
       .Fields = {
         {.Key = "path", .Label = "Output directory", .Placeholder = "C:\\certs", .Help = "A local directory or a Windows share (UNC path such as \\\\server\\share\\certs). For a share, the service account must be allowed to write there; a service running as LocalSystem uses the computer account (DOMAIN\\HOST$).", .Required = true},
         {.Key = "password", .Label = "PFX password", .Secret = true},
     }},
      {.Type = "iis",
       .Label = "Windows IIS",
       .Description = "Import into the Windows certificate store and set the IIS site binding.",
       .LogoCode = "iis",
       .Platforms = {"windows"},
       .Local = true,
       .Fields = {
         {.Key = "site_name", .Label = "IIS site name", .Placeholder = "Default Web Site", .Required = true},
         {.Key = "host", .Label = "Binding hostname", .Placeholder = "server.example.com"},
         {.Key = "port", .Label = "Port", .Placeholder = "443"},
     }},
      {.Type = "certstore",
       .Label = "Windows CertStore",
       .Description = "Import into the Windows certificate store without an IIS binding.",
       .LogoCode = "certstore",
       .Platforms = {"windows"},
       .Local = true,
       .Fields = {
         {.Key = "store", .Label = "Store name", .Placeholder = "My"},
     }},
      {.Type = "truststore",
       .Label = "Trust store (CA)",
       .Description = "Make the system trust a CA of one's own: install the CA certificate (and intermediate CAs) into the trust store of Windows (Root, CA) or Linux (ca-certificates). No private key needed. Java applications keep their own trust store.",
       .LogoCode = "truststore",
       .Platforms = {"windows", "linux"},
       .Local = true},
      {.Type = "nginx",
       .Label = "NGINX (local)",
       .Description = "Write PEM files locally and reload NGINX. Run on an agent on the target host.",
       .LogoCode = "nginx",
       .Local = true,
       .Fields = {
         {.Key = "cert_path", .Label = "Certificate path", .Placeholder = "/etc/ssl/site.crt", .Required = true},
         {.Key = "key_path", .Label = "Key path", .Placeholder = "/etc/ssl/site.key", .Required = true},
         {.Key = "reload_command", .Label = "Reload command", .Placeholder = "nginx -s reload", .Command = true},
     }},
      {.Type = "apache",
       .Label = "Apache (local)",
       .Description = "Write PEM files locally and reload Apache. Run on an agent on the target host.",
       .LogoCode = "apache",
       .Platforms = {"linux", "darwin"},
       .Local = true,
       .Fields = {
         {.Key = "cert_path", .Label = "Certificate path", .Placeholder = "/etc/ssl/site.crt", .Required = true},
         {.Key = "key_path", .Label = "Key path", .Placeholder = "/etc/ssl/site.key", .Required = true},
         {.Key = "reload_command", .Label = "Reload command", .Placeholder = "apachectl graceful", .Command = true},
     }},
      {.Type = "traefik",
       .Label = "Traefik",
       .Description = "Write PEM files and a dynamic configuration file that Traefik's file provider loads by itself.",
       .LogoCode = "traefik",
       .Local = true,
       .Fields = {
         {.Key = "cert_path", .Label = "Certificate path", .Placeholder = "/etc/traefik/certs/example.com.crt", .Required = true},
         {.Key = "key_path", .Label = "Key path", .Placeholder = "/etc/traefik/certs/example.com.key", .Required = true},
         {.Key = "dynamic_file", .Label = "Dynamic configuration file", .Placeholder = "/etc/traefik/dynamic/quorvane-example.com.yml", .Help = "A file in the directory of Traefik's file provider (providers.file.directory). Quorvane writes it and rewrites it on every renewal, which makes Traefik load the new certificate. Leave empty if your configuration references the files itself."},
         {.Key = "traefik_cert_path", .Label = "Certificate path as Traefik sees it", .Placeholder = "/certs/example.com.crt", .Help = "Only when Traefik sees the files under another path, e.g. inside a container. Empty: the paths above."},
         {.Key = "traefik_key_path", .Label = "Key path as Traefik sees it", .Placeholder = "/certs/example.com.key"},
         {.Key = "takeover_file", .Label = "Replace configuration file", .Placeholder = "/etc/traefik/dynamic/tls.yml", .Help = "The file that referenced the certificate so far. Once Quorvane's file is in place it is renamed to *.replaced-by-quorvane, but only if it holds nothing but these certificate files; otherwise it stays."},
         {.Key = "default_certificate", .Label = "Default certificate", .Placeholder = "no", .Help = "Yes: also the certificate Traefik serves when no other one matches.", .Switch = true},
         {.Key = "reload_command", .Label = "Reload command", .Help = "Usually not needed: Traefik watches the file. Empty: no command.", .Command = true},
     }},
      {.Type = "haproxy",
       .Label = "HAProxy (local)",
       .Description = "Write the PEM file for a bind line (crt) and reload HAProxy. Run on an agent on the target host.",
       .LogoCode = "haproxy",
       .Platforms = {"linux", "darwin"},
       .Local = true,
       .Fields = {
         {.Key = "cert_path", .Label = "Certificate path", .Placeholder = "/etc/haproxy/certs/example.com.pem", .Required = true},
         {.Key = "key_path", .Label = "Key path", .Help = "Empty: the key goes into the certificate file, as HAProxy reads it by default."},
         {.Key = "reload_command", .Label = "Reload command", .Placeholder = "systemctl reload haproxy", .Command = true},
     }},
      {.Type = "tomcat",
       .Label = "Apache Tomcat",
       .Description = "Write a Java keystore (PKCS#12 or JKS) for a Tomcat connector and restart Tomcat. Run on an agent on the target host.",
       .LogoCode = "tomcat",
       .Local = true,
       .Fields = {
         {.Key = "keystore_path", .Label = "Keystore path", .Placeholder = "/opt/tomcat/conf/keystore.p12", .Help = "The file of certificateKeystoreFile in server.xml. .jks and .keystore are written as JKS, everything else as PKCS#12.", .Required = true},
         {.Key = "keystore_password", .Label = "Keystore password", .Help = "certificateKeystorePassword from server.xml; the key gets the same password. Empty: read from the configuration file below.", .Secret = true},
         {.Key = "password_from", .Label = "Password from configuration", .Placeholder = "/opt/tomcat/conf/server.xml", .Help = "server.xml, or application-prod.yml of the enaio gateway: the agent reads the keystore password there at every deployment, so it never leaves this system."},
         {.Key = "alias", .Label = "Alias", .Placeholder = "tomcat", .Help = "certificateKeyAlias; empty: tomcat."},
         {.Key = "format", .Label = "Format", .Placeholder = "pkcs12 | jks", .Help = "Empty: by the file extension."},
         {.Key = "reload_command", .Label = "Reload command", .Placeholder = "systemctl restart tomcat10", .Help = "Runs after the keystore is written; Tomcat reads it at start. Empty: no command.", .Command = true},
     }},
      {.Type = "service",
       .Label = "Service (local)",
       .Description = "Write PEM files to fixed paths and reload a service, e.g. Postfix, Dovecot, PostgreSQL or Proxmox.",
       .LogoCode = "service",
       .Local = true,
       .Fields = {
         {.Key = "cert_path", .Label = "Certificate path", .Placeholder = "/etc/ssl/quorvane/example.com.crt", .Required = true},
         {.Key = "key_path", .Label = "Key path", .Placeholder = "/etc/ssl/quorvane/example.com.key", .Help = "Empty: the key goes into the certificate file, ahead of the chain."},
         {.Key = "reload_command", .Label = "Reload command", .Placeholder = "systemctl reload postfix", .Help = "Runs after the files are written. Empty: no command.", .Command = true},
     }},
      {.Type = "nginx-ssh",
       .Label = "NGINX (SSH)",
       .Description = "Upload PEM files to a remote host over SSH and reload NGINX.",
       .LogoCode = "nginx",
       .Server = true,
       .Fields = SSHFields()},
      {.Type = "apache-ssh",
       .Label = "Apache (SSH)",
       .Description = "Upload PEM files to a remote host over SSH and reload Apache.",
       .LogoCode = "apache",
       .Server = true,
       .Fields = SSHFields()},
      {.Type = "ssh",
       .Label = "SSH (generic)",
       .Description = "Upload PEM files to a remote host over SSH and run a reload command.",
       .LogoCode = "ssh",
       .Server = true,
       .Fields = SSHFields()},
      {.Type = "script",
       .Label = "Custom Script",
       .Description = "Run an arbitrary script or program, locally or via an agent.",
       .LogoCode = "script",
       .Fields = {
         {.Key = "command", .Label = "Command", .Placeholder = "/opt/deploy.sh", .Required = true, .Command = true},
         {.Key = "shell", .Label = "Shell", .Placeholder = "sh | bash | powershell", .Command = true},
     }},
      {.Type = "webhook",
       .Label = "Webhook",
       .Description = "POST the certificate material as a JSON payload to an HTTP endpoint.",
       .LogoCode = "webhook",
       .Server = true,
       .Fields = {
         {.Key = "url", .Label = "Webhook URL", .Placeholder = "https://example.com/hook", .Required = true},
     }},
      {.Type = "self",
       .Label = "Quorvane HTTPS Certificate",
       .Description = "Use the certificate for the web UI and API of this Quorvane server; HTTPS switches on by itself.",
       .LogoCode = "quorvane",
       .Server = true,
       .ServerOnly = true},
      {.Type = "fortigate",
       .Label = "FortiGate",
       .Description = "Import the certificate into a FortiGate through its REST API, switch every place that used the previous one to it and bind it where chosen (admin interface, SSL-VPN, authentication portal, VIPs); the previous one is removed once nothing uses it. Run on an agent that reaches the FortiGate's admin interface.",
       .LogoCode = "fortigate",
       .Withdrawn = true,
       .Fields = {
         {.Key = "host", .Label = "Host", .Placeholder = "server.example.com", .Help = "Address of the admin interface, with :port when it is not 443.", .Required = true},
         {.Key = "api_token", .Label = "API token", .Help = "Token of a REST API administrator (profile with read and write access to system, VPN, user and firewall settings). Enter the agent's address as its trusted host.", .Required = true, .Secret = true},
         {.Key = "cert_name", .Label = "Certificate name", .Placeholder = "quorvane-example-com", .Help = "Name of the certificate on the FortiGate, at most 22 letters, digits, dots, hyphens or underscores. Each renewal gets its date of issue appended (…-261111120000), since FortiOS does not replace a certificate in place.", .Required = true},
         {.Key = "replace", .Label = "Take over from", .Placeholder = "fw01-2024", .Help = "Certificates already on the FortiGate, comma-separated, whose places the new one takes, e.g. one bought before. The previous certificates of this deployment are taken over by themselves."},
         {.Key = "auth_portal", .Label = "Authentication portal", .Placeholder = "no", .Help = "user setting auth-cert: the HTTPS sign-in page for firewall authentication, also for the SAML sign-in of the IPsec dial-up VPN.", .Switch = true},
         {.Key = "ssl_vpn", .Label = "SSL-VPN", .Placeholder = "no", .Help = "vpn ssl settings servercert: the certificate of the SSL-VPN portal.", .Switch = true},
         {.Key = "admin_gui", .Label = "Admin interface", .Placeholder = "no", .Help = "system global admin-server-cert. The interface restarts briefly; the certificate must cover the name you open it by.", .Switch = true},
         {.Key = "vips", .Label = "Virtual servers (VIP)", .Placeholder = "vip-web01", .Help = "VIPs with SSL offloading that serve the certificate, comma-separated. Each then serves only this one."},
         {.Key = "vdom", .Label = "VDOM", .Placeholder = "root", .Help = "VDOM of SSL-VPN, portal and VIPs. Empty: the default."},
         {.Key = "remove_old", .Label = "Remove previous certificate", .Placeholder = "yes", .Help = "Once nothing on the FortiGate uses it any more. No: it stays.", .Switch = true},
     }},
      {.Type = "exchange",
       .Label = "Exchange",
       .Description = "Import the certificate into Exchange (SE/2019) and enable it for client access: IIS (Default Web Site), IMAP and POP; the agent checks that IIS serves it and enables the previous one again otherwise. Exchange's internal certificates stay: the Exchange Back End (port 444), the transport between Exchange servers and OAuth. In a DAG the servers get it one at a time, an hour apart. Run on an agent on each Exchange server.",
       .LogoCode = "exchange",
       .Platforms = {"windows"},
       .Stagger = std::chrono::hours(1),
       .Local = true,
       .Fields = {
         {.Key = "services", .Label = "Services", .Placeholder = "IIS,IMAP,POP", .Help = "IIS, IMAP and POP. SMTP is the switch below; the internal transport between Exchange servers never gets this certificate."},
         {.Key = "smtp_external", .Label = "SMTP from the Internet", .Placeholder = "no", .Help = "Caution, inbound mail: puts the certificate on the receive connectors that take mail from the Internet on port 25 (TlsCertificateName) and restarts the front end transport. The internal transport keeps its certificate; port 25 has to present the new one afterwards, else the connectors get their previous setting back.", .Switch = true},
         {.Key = "imap_pop_name", .Label = "IMAP/POP name", .Placeholder = "server.example.com", .Help = "X509CertificateName of IMAP and POP. Empty: the current one when the certificate covers it, else its first name."},
         {.Key = "allow_ecc", .Label = "Allow ECC key", .Placeholder = "no", .Help = "Exchange SE takes ECC certificates only with its ECCCertificateSupport override; without it the domain needs an RSA key.", .Switch = true},
     }},
      {.Type = "mailstore",
       .Label = "MailStore Server",
       .Description = "Import into the Windows certificate store, enter it in MailStore Server's configuration and the HTTP.sys bindings and restart the service; the previous certificate is removed once MailStore runs. Run on an agent on the MailStore server.",
       .LogoCode = "mailstore",
       .Platforms = {"windows"},
       .Local = true,
       .Fields = {
         {.Key = "config_path", .Label = "MailStoreServer.json", .Placeholder = "C:\\Program Files (x86)\\MailStore\\MailStore Server\\MailStoreServer.json", .Help = "MailStore Server's configuration with the certificate thumbprint. Empty: the default installation path."},
         {.Key = "friendly_name", .Label = "Friendly name", .Placeholder = "server.example.com", .Help = "Display name of the certificate in the Windows store. Empty: the domain."},
         {.Key = "update_bindings", .Label = "Update HTTP.sys bindings", .Placeholder = "yes", .Help = "No: bindings (netsh http show sslcert) that use the previous certificate stay as they are.", .Switch = true},
         {.Key = "remove_old", .Label = "Remove previous certificate", .Placeholder = "yes", .Help = "Removed only after MailStore has started with the new one, and only if no binding still uses it. No: it stays in the store.", .Switch = true},
         {.Key = "service", .Label = "Service", .Placeholder = "MailStoreServer"},
     }},
      {.Type = "gitea",
       .Label = "Gitea",
       .Description = "Write certificate and key where Gitea reads them, switch its app.ini to HTTPS and restart it (container or service); the previous configuration comes back if the restart fails. Run on an agent on the Gitea host.",
       .LogoCode = "gitea",
       .Platforms = {"linux", "darwin", "freebsd"},
       .Local = true,
       .Fields = {
         {.Key = "app_ini", .Label = "app.ini", .Placeholder = "/srv/gitea/gitea/conf/app.ini", .Help = "Gitea's configuration on this system (for a container: on its volume).", .Required = true},
         {.Key = "cert_path", .Label = "Certificate path", .Placeholder = "/srv/gitea/gitea/https/cert.pem", .Required = true},
         {.Key = "key_path", .Label = "Key path", .Placeholder = "/srv/gitea/gitea/https/key.pem", .Required = true},
         {.Key = "cert_ref", .Label = "CERT_FILE in app.ini", .Placeholder = "https/cert.pem", .Help = "The certificate path as Gitea sees it, e.g. relative to its custom folder in the container. Empty: the certificate path."},
         {.Key = "key_ref", .Label = "KEY_FILE in app.ini", .Placeholder = "https/key.pem"},
         {.Key = "enable_https", .Label = "Switch Gitea to HTTPS", .Placeholder = "no", .Help = "Yes: sets PROTOCOL = https with CERT_FILE and KEY_FILE in [server]; Gitea then answers only HTTPS on its port. Refused while Gitea runs on port 80 or the certificate does not cover its name. No (default): only write the files.", .Switch = true},
         {.Key = "root_url", .Label = "ROOT_URL", .Placeholder = "https://git.example.com/", .Help = "The address of Gitea for links and clones. Empty: unchanged."},
         {.Key = "https_port", .Label = "HTTPS port", .Placeholder = "443", .Help = "With the switch: Gitea serves HTTPS on this port and its previous port only redirects there (REDIRECT_OTHER_PORT). Empty: HTTPS on the previous port."},
         {.Key = "compose_file", .Label = "docker-compose.yml", .Placeholder = "/srv/gitea/docker-compose.yml", .Help = "For Gitea in a container: the HTTPS port is published there and the container recreated (docker compose up -d).", .Command = true},
         {.Key = "compose_service", .Label = "Compose service", .Placeholder = "gitea"},
         {.Key = "restart_command", .Label = "Restart command", .Placeholder = "docker restart gitea", .Help = "Runs after the files are written; Gitea reads the certificate only at start.", .Command = true},
     }},
      {.Type = "scriptrunner",
       .Label = "ScriptRunner",
       .Description = "Import into the Windows certificate store and point ScriptRunner's HTTP.sys binding (its HTTPS port) at it; the agent checks that the port presents the new certificate and restores the binding otherwise. No restart needed. Run on an agent on the ScriptRunner server.",
       .LogoCode = "scriptrunner",
       .Platforms = {"windows"},
       .Local = true,
       .Fields = {
         {.Key = "port", .Label = "HTTPS port", .Placeholder = "443", .Help = "The port ScriptRunner serves HTTPS on (Get-SrxApiPort). Its HTTP.sys binding must exist (Set-SrxApiPort -UseSSL)."},
         {.Key = "friendly_name", .Label = "Friendly name", .Placeholder = "server.example.com", .Help = "Display name of the certificate in the Windows store. Empty: the domain."},
         {.Key = "remove_old", .Label = "Remove previous certificate", .Placeholder = "yes", .Help = "Removed only when no HTTP.sys binding uses it any more.", .Switch = true},
         {.Key = "restart", .Label = "Restart ScriptRunner", .Placeholder = "no", .Help = "Not needed: HTTP.sys uses the new binding at once.", .Switch = true},
     }},
      {.Type = "httpsys",
       .Label = "HTTP.sys binding (Windows)",
       .Description = "For Windows applications that serve HTTPS through HTTP.sys without IIS: import into the Windows certificate store and point the HTTP.sys binding of the port (or one host's SNI binding) at it; the agent checks that the port presents the new certificate and restores the binding otherwise. Run on an agent on that server.",
       .LogoCode = "httpsys",
       .Platforms = {"windows"},
       .Local = true,
       .Fields = {
         {.Key = "port", .Label = "HTTPS port", .Placeholder = "443", .Help = "The port whose HTTP.sys binding is changed. The binding must exist (netsh http show sslcert).", .Required = true},
         {.Key = "host", .Label = "Host name (SNI)", .Placeholder = "server.example.com", .Help = "Only this host's SNI binding. Empty: the address bindings of the port, never the SNI bindings of other sites."},
         {.Key = "service", .Label = "Restart service", .Help = "Windows service to restart afterwards, for applications that read the certificate only at start. Empty: no restart (HTTP.sys uses the new binding at once)."},
         {.Key = "friendly_name", .Label = "Friendly name", .Placeholder = "server.example.com", .Help = "Display name of the certificate in the Windows store. Empty: the domain."},
         {.Key = "remove_old", .Label = "Remove previous certificate", .Placeholder = "yes", .Help = "Removed only when no HTTP.sys binding uses it any more.", .Switch = true},
     }},
      {.Type = "prtg",
       .Label = "PRTG Network Monitor",
       .Description = "Replace the certificate of the PRTG web server (prtg.crt, prtg.key, root.pem; Windows line breaks, root.pem with intermediate and root) and restart the PRTG Core Server and the application server of the new interface; the previous files come back if one does not start. On a remote probe: the same files and its probe service.",
       .LogoCode = "prtg",
       .Platforms = {"windows"},
       .Local = true,
       .Fields = {
         {.Key = "cert_dir", .Label = "Certificate folder", .Placeholder = "C:\\Program Files (x86)\\PRTG Network Monitor\\cert", .Help = "The \"cert\" folder of the PRTG installation. Empty: the default installation path."},
         {.Key = "service", .Label = "Service", .Placeholder = "PRTGCoreService", .Help = "PRTGCoreService on the core server (the application server of the new interface follows); PRTGProbeService on a remote probe."},
     }},
      {.Type = "glimmerant",
       .Label = "Glimmerant",
       .Description = "Certificate for the web interface of Glimmerant. Glimmerant connects to Quorvane itself under Settings → HTTPS and appears under Agents; it installs the certificate and switches to HTTPS without a restart.",
       .LogoCode = "glimmerant",
       .Local = true},
      {.Type = "certified-app",
       .Label = "Certified application",
       .Description = "Certificate for an application that connects to Quorvane itself with address, enrollment token and fingerprint and appears under Agents. It installs the certificate on its own. Choose the application's agent as the place of execution.",
       .LogoCode = "certified-app",
       .Local = true},
      {.Type = "template",
       .Label = "Own type…",
       .Description = "Define a custom deployer with a declarative YAML/JSON template.",
       .LogoCode = "template",
       .Custom = true,
       .Fields = {
         {.Key = "template", .Label = "Template (YAML/JSON)", .Help = "Ordered steps with http and/or command actions and {{.placeholder}} substitution.", .Required = true, .Textarea = true, .Command = true},
     }},
  };
  return table;
}

const DeployerInfo* FindCatalogInfo(std::string_view type) {
  for (const auto& info : CatalogTable()) {
    if (info.Type == type) return &info;
  }
  return nullptr;
}

}  // namespace

bool DeployerInfo::SupportsPlatform(std::string_view platform) const {
  return Platforms.empty() || std::find(Platforms.begin(), Platforms.end(), platform) != Platforms.end();
}

std::vector<DeployerInfo> Catalog() { return CatalogTable(); }

bool IsLocal(std::string_view type) {
  const DeployerInfo* info = FindCatalogInfo(type);
  return info != nullptr && info->Local;
}

bool ServerCapable(std::string_view type) {
  const DeployerInfo* info = FindCatalogInfo(type);
  return info != nullptr && info->Server;
}

bool Withdrawn(std::string_view type) {
  const DeployerInfo* info = FindCatalogInfo(type);
  return info != nullptr && info->Withdrawn;
}

std::chrono::seconds StaggerGap(std::string_view type) {
  const DeployerInfo* info = FindCatalogInfo(type);
  return info != nullptr ? info->Stagger : std::chrono::seconds(0);
}

bool OwnVersions(const std::vector<std::string>& capabilities) {
  return std::any_of(capabilities.begin(), capabilities.end(),
                     [](const std::string& c) { return c == "glimmerant" || c == "certified-app"; });
}

}  // namespace quorvane::deploy
