#include "daemons.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "peers/peer.h"

namespace quorvane::discover::hostdaemons {
namespace {

using peers::HostRoot;


std::string Fingerprint(std::string out) {
  out = std::string(base::TrimSpace(out.substr(out.find('=') + 1)));
  std::erase(out, ':');
  return out;
}

Error Failed(std::string_view what, const Error& err) { return Wrap(std::string(what), err); }

constexpr std::string_view kPostfixMaster =
    "cleanup   unix  n - n - 0 cleanup\nqmgr      unix  n - n 300 1 qmgr\ntlsmgr    unix  - - n 1000? 1 tlsmgr\n"
    "rewrite   unix  - - n - - trivial-rewrite\nbounce    unix  - - n - 0 bounce\n"
    "defer     unix  - - n - 0 bounce\ntrace     unix  - - n - 0 bounce\nverify    unix  - - n - 1 verify\n"
    "flush     unix  n - n 1000? 0 flush\nproxymap  unix  - - n - - proxymap\nsmtp      unix  - - n - - smtp\n"
    "relay     unix  - - n - - smtp\nerror     unix  - - n - - error\nretry     unix  - - n - - error\n"
    "discard   unix  - - n - - discard\nanvil     unix  - - n - 1 anvil\nscache    unix  - - n - 1 scache\n"
    "showq     unix  n - n - - showq\npostlog   unix-dgram n - n - 1 postlogd\n";

}  // namespace

std::string PostfixMain(const std::string& tls) {
  return "compatibility_level = 3.6\nqueue_directory = /var/spool/postfix\ndata_directory = /var/lib/postfix\n"
         "mail_owner = postfix\nsetgid_group = postdrop\nmydomain = example.test\nmyhostname = $mydomain\n"
         "mydestination =\ninet_interfaces = 127.0.0.1\ninet_protocols = ipv4\nmaillog_file = /dev/stdout\n"
         "alias_maps =\nalias_database =\nsmtpd_peername_lookup = no\nsmtp_dns_support_level = disabled\n"
         "default_transport = error:no relay\nrelay_transport = error:no relay\n" +
         tls + "smtpd_tls_security_level = may\n";
}

namespace {

// postfix: a certificate setting continued on its next line and a host
// name made of another setting.
Result<void> SetUpPostfix(HostRoot& h, int smtp, std::map<std::string, std::string>& fp) {
  QV_ASSIGN_OR_RETURN(fp["postfix"], MakePair(h, "/etc/postfix/ssl/smtp.crt", "/etc/postfix/ssl/smtp.key",
                                              "smtp.example.test"));
  QV_RETURN_IF_ERROR(h.WriteFile("/etc/postfix/main.cf", PostfixMain("smtpd_tls_cert_file =\n    /etc/postfix/ssl/smtp.crt\n"
                                                                     "smtpd_tls_key_file = /etc/postfix/ssl/smtp.key\n")));
  QV_RETURN_IF_ERROR(
      h.WriteFile("/etc/postfix/master.cf", "127.0.0.1:" + std::to_string(smtp) + " inet n - n - - smtpd\n" + std::string(kPostfixMaster)));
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
  auto checked = RunTool({"chroot", h.Root(), "sh", "-c",
                          "chown postfix /var/lib/postfix && touch -d '-10 seconds' /etc/postfix/main.cf "
                          "/etc/postfix/master.cf && postfix -c /etc/postfix check"});
  if (!checked) return checked.error();
  return {};
}

// dovecot: includes, the global pair and a local_name block with its own.
Result<void> SetUpDovecot(HostRoot& h, int imaps, std::map<std::string, std::string>& fp) {
  QV_ASSIGN_OR_RETURN(fp["dovecot"],
                      MakePair(h, "/etc/dovecot/private/a.pem", "/etc/dovecot/private/a.key", "imap.example.test"));
  QV_ASSIGN_OR_RETURN(fp["local"], MakePair(h, "/etc/dovecot/private/local.pem", "/etc/dovecot/private/local.key",
                                            "local.example.test"));
  QV_RETURN_IF_ERROR(h.WriteFile("/etc/dovecot/dovecot.conf",
                                 "protocols = imap\nlisten = 127.0.0.1\nbase_dir = /run/dovecot\n"
                                 "log_path = /var/log/peers/dovecot-own.log\n!include conf.d/*.conf\n"));
  QV_RETURN_IF_ERROR(h.WriteFile("/etc/dovecot/conf.d/10-ssl.conf",
                                 "ssl = required\nssl_cert = </etc/dovecot/private/a.pem\n"
                                 "ssl_key = </etc/dovecot/private/a.key\nssl_dh = </usr/share/dovecot/dh.pem\n"
                                 "local_name local.example.test {\n  ssl_cert = </etc/dovecot/private/local.pem\n"
                                 "  ssl_key = </etc/dovecot/private/local.key\n}\n"));
  QV_RETURN_IF_ERROR(h.WriteFile("/etc/dovecot/conf.d/20-service.conf",
                                 "default_internal_user = dovecot\ndefault_login_user = dovenull\n"
                                 "passdb {\n  driver = passwd-file\n  args = /etc/dovecot/users\n}\n"
                                 "userdb {\n  driver = static\n  args = uid=2000 gid=2000 home=/tmp/%u\n}\n"
                                 "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
                                 "  inet_listener imaps {\n    port = " + std::to_string(imaps) + "\n    ssl = yes\n  }\n}\n"));
  QV_RETURN_IF_ERROR(h.WriteFile("/etc/dovecot/users", "alice:{PLAIN}alice-pw\n"));
  auto checked = RunTool({"chroot", h.Root(), "doveconf", "-n", "-c", "/etc/dovecot/dovecot.conf"});
  if (!checked) return checked.error();
  return {};
}

// slapd: cn=config made by slapadd with the TLS attributes.
Result<void> SetUpSlapd(HostRoot& h, std::map<std::string, std::string>& fp) {
  QV_ASSIGN_OR_RETURN(fp["slapd"], MakePair(h, "/etc/ldap/tls/server.crt", "/etc/ldap/tls/server.key",
                                            "ldap.example.test"));
  QV_RETURN_IF_ERROR(h.WriteFile("/tmp/config.ldif",
                                 "dn: cn=config\nobjectClass: olcGlobal\ncn: config\nolcPidFile: /run/slapd.pid\n"
                                 "olcTLSCertificateFile: /etc/ldap/tls/server.crt\n"
                                 "olcTLSCertificateKeyFile: /etc/ldap/tls/server.key\n\n"
                                 "dn: cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: schema\n\n"
                                 "dn: olcDatabase={-1}frontend,cn=config\nobjectClass: olcDatabaseConfig\n"
                                 "objectClass: olcFrontendConfig\nolcDatabase: {-1}frontend\n\n"
                                 "dn: olcDatabase={0}config,cn=config\nobjectClass: olcDatabaseConfig\n"
                                 "olcDatabase: {0}config\nolcAccess: {0}to * by * none\n"));
  std::filesystem::create_directories(h.Real("/etc/ldap/slapd.d"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"chroot", h.Root(), "slapadd", "-n0", "-F", "/etc/ldap/slapd.d", "-l", "/tmp/config.ldif"},
        std::vector<std::string>{"chroot", h.Root(), "slaptest", "-u", "-F", "/etc/ldap/slapd.d"}}) {
    auto ran = RunTool(args);
    if (!ran) return ran.error();
  }
  return {};
}

constexpr std::string_view kCatalinaHome = "/usr/share/tomcat10";
constexpr std::string_view kJavaHome = "/usr/lib/jvm/java-17-openjdk-amd64";
constexpr std::string_view kTomcatScript = "/tmp/tomcat.sh";

std::string Connector(int port, const std::string& cert) {
  return "    <Connector port=\"" + std::to_string(port) +
         "\" address=\"127.0.0.1\" protocol=\"org.apache.coyote.http11.Http11NioProtocol\" SSLEnabled=\"true\" "
         "scheme=\"https\" secure=\"true\" maxThreads=\"4\">\n      <SSLHostConfig>\n        <Certificate " +
         cert + "/>\n      </SSLHostConfig>\n    </Connector>\n";
}

// The stores of every connector but the PEM one, made with openssl and keytool.
Result<void> MakeTomcatStores(HostRoot& h, const std::string& etc, std::map<std::string, std::string>& fp) {
  QV_ASSIGN_OR_RETURN(fp["p12"], MakePair(h, etc + "/p12.crt", etc + "/p12.key", "p12.tomcat.test"));
  QV_ASSIGN_OR_RETURN(fp["jks"], MakePair(h, etc + "/jks.crt", etc + "/jks.key", "jks.tomcat.test"));
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"openssl", "pkcs12", "-export", "-in", h.Real(etc + "/p12.crt"), "-inkey",
                                    h.Real(etc + "/p12.key"), "-name", "tomcat", "-passout", "pass:p12-secret", "-out",
                                    h.Real(etc + "/a.p12")},
           std::vector<std::string>{"openssl", "pkcs12", "-export", "-in", h.Real(etc + "/jks.crt"), "-inkey",
                                    h.Real(etc + "/jks.key"), "-name", "tomcat", "-passout", "pass:transfer-secret",
                                    "-out", h.Real("/tmp/jks.p12")},
           std::vector<std::string>{"keytool", "-importkeystore", "-noprompt", "-srckeystore", h.Real("/tmp/jks.p12"),
                                    "-srcstoretype", "PKCS12", "-srcstorepass", "transfer-secret", "-destkeystore",
                                    h.Real(etc + "/b.jks"), "-deststoretype", "JKS", "-deststorepass", "changeit",
                                    "-destkeypass", "changeit"},
       }) {
    auto ran = RunTool(args);
    if (!ran) return ran.error();
  }
  std::filesystem::copy_file(h.Real(etc + "/a.p12"), h.Real(etc + "/locked.p12"));
  return {};
}

Result<void> WriteTomcatFiles(HostRoot& h, const std::string& etc, const std::string& connectors, int shutdown) {
  QV_RETURN_IF_ERROR(h.WriteFile(etc + "/server.xml",
                                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Server port=\"" + std::to_string(shutdown) +
                                     "\" address=\"127.0.0.1\" shutdown=\"SHUTDOWN\">\n  <Service name=\"Catalina\">\n" +
                                     connectors +
                                     "    <Engine name=\"Catalina\" defaultHost=\"localhost\">\n"
                                     "      <Host name=\"localhost\" appBase=\"webapps\" unpackWARs=\"false\" "
                                     "autoDeploy=\"false\"/>\n    </Engine>\n  </Service>\n</Server>\n"));
  QV_RETURN_IF_ERROR(h.WriteFile(
      etc + "/catalina.properties",
      "package.access=sun.,org.apache.catalina.,org.apache.coyote.,org.apache.jasper.,org.apache.tomcat.\n"
      "common.loader=\"${catalina.base}/lib\",\"${catalina.base}/lib/*.jar\",\"${catalina.home}/lib\","
      "\"${catalina.home}/lib/*.jar\"\nserver.loader=\nshared.loader=\n"
      "tomcat.util.scan.StandardJarScanFilter.jarsToSkip=*.jar\n"));
  QV_RETURN_IF_ERROR(h.WriteFile(etc + "/web.xml",
                                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<web-app xmlns=\"https://jakarta.ee/xml/ns/jakartaee\" version=\"6.0\"/>\n"));
  QV_RETURN_IF_ERROR(h.WriteFile(etc + "/context.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Context/>\n"));
  QV_RETURN_IF_ERROR(h.WriteFile(etc + "/logging.properties",
                                 "handlers = java.util.logging.ConsoleHandler\n"
                                 ".handlers = java.util.logging.ConsoleHandler\n"
                                 "java.util.logging.ConsoleHandler.level = INFO\n"));
  return {};
}

// Stops a running Tomcat, starts it and returns once the PEM connector
// answers; the other connectors are up by then.
std::string TomcatScript(const std::string& root, const std::string& base, int pem) {
  return "#!/bin/sh\nD='" + root + "'\n"
         "if [ -f \"$D/tmp/tomcat.pid\" ]; then pid=$(cat \"$D/tmp/tomcat.pid\"); kill \"$pid\" 2>/dev/null; i=0\n"
         "  while kill -0 \"$pid\" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
         "  kill -9 \"$pid\" 2>/dev/null; rm -f \"$D/tmp/tomcat.pid\"; fi\n"
         "[ \"$1\" = stop ] && exit 0\n"
         "export CATALINA_HOME=" + std::string(kCatalinaHome) + " CATALINA_BASE=\"$D" + base + "\" JAVA_HOME=" +
         std::string(kJavaHome) + "\nexport CATALINA_OPTS='-Xms64m -Xmx256m -XX:TieredStopAtLevel=1'\n"
         "[ \"$1\" = configtest ] && exec \"$CATALINA_HOME/bin/catalina.sh\" configtest\n"
         "setsid \"$CATALINA_HOME/bin/catalina.sh\" run >>\"$D/var/log/peers/tomcat.log\" 2>&1 </dev/null &\n"
         "pid=$!; echo $pid > \"$D/tmp/tomcat.pid\"; i=0\n"
         "while [ $i -lt 600 ]; do\n"
         "  kill -0 $pid 2>/dev/null || { echo 'tomcat exited during start'; exit 1; }\n"
         "  curl -sk -o /dev/null https://127.0.0.1:" + std::to_string(pem) + "/ && exit 0\n"
         "  sleep 0.1; i=$((i+1))\ndone\necho 'tomcat did not answer HTTPS'; exit 1\n";
}

// Owned by postgres with mode, as the server demands of its key.
Result<void> ForPostgres(HostRoot& h, const std::string& path, mode_t mode) {
  auto owned = RunTool({"chroot", h.Root(), "chown", "postgres:postgres", path});
  if (!owned) return owned.error();
  ::chmod(h.Real(path).c_str(), mode);
  return {};
}

}  // namespace

Result<std::string> RunTool(const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.Args = args;
  auto res = base::RunCommand(base::Context::Background(), cmd);
  if (!res) return res.error();
  if (res->ExitCode != 0) return Error(args[0] + " " + args[1] + ": " + res->Output);
  return res->Output;
}

Result<std::string> MakePair(HostRoot& h, const std::string& cert, const std::string& key, const std::string& cn,
                             bool combined) {
  std::filesystem::create_directories(std::filesystem::path(h.Real(cert)).parent_path());
  std::filesystem::create_directories(std::filesystem::path(h.Real(key)).parent_path());
  auto made = RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-keyout", h.Real(key), "-out", h.Real(cert), "-subj", "/CN=" + cn, "-days", "3"});
  if (!made) return Failed("make the pair of " + cn, made.error());
  if (combined) {
    QV_ASSIGN_OR_RETURN(const std::string c, base::ReadFile(h.Real(cert)));
    QV_ASSIGN_OR_RETURN(const std::string k, base::ReadFile(h.Real(key)));
    QV_RETURN_IF_ERROR(h.WriteFile(cert, c + k));
    std::filesystem::remove(h.Real(key));
  }
  ::chmod(h.Real(cert).c_str(), 0644);
  if (!combined) ::chmod(h.Real(key).c_str(), 0644);  // the daemons read it after dropping root
  auto fp = RunTool({"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", h.Real(cert)});
  if (!fp) return fp.error();
  return Fingerprint(*fp);
}

Result<Mail> StartMail(HostRoot& h) {
  Mail m;
  m.SMTP = peers::FreePort();
  m.IMAPS = peers::FreePort();
  m.LDAPS = peers::FreePort();
  if (auto ok = SetUpPostfix(h, m.SMTP, m.Thumbprints); !ok) return Failed("postfix", ok.error());
  if (auto ok = SetUpDovecot(h, m.IMAPS, m.Thumbprints); !ok) return Failed("dovecot", ok.error());
  if (auto ok = SetUpSlapd(h, m.Thumbprints); !ok) return Failed("slapd", ok.error());
  QV_RETURN_IF_ERROR(h.Start("postfix", {"/usr/sbin/postfix", "-c", "/etc/postfix", "start-fg"}));
  QV_RETURN_IF_ERROR(h.Start("dovecot", {"/usr/sbin/dovecot", "-F", "-c", "/etc/dovecot/dovecot.conf"}));
  QV_RETURN_IF_ERROR(h.Start("slapd", {"/usr/sbin/slapd", "-d", "0", "-h", "ldaps://127.0.0.1:" + std::to_string(m.LDAPS) + "/",
                                       "-F", "/etc/ldap/slapd.d"}));
  for (int p : {m.SMTP, m.IMAPS, m.LDAPS}) {
    if (!peers::WaitTCP(p)) {
      return Error("port " + std::to_string(p) + " does not answer\n" + h.Log("postfix") + h.Log("dovecot") + h.Log("slapd"));
    }
  }
  return m;
}

Result<Tomcat> StartTomcat(HostRoot& h, TomcatConnectors connectors) {
  Tomcat t;
  t.PEM = peers::FreePort();
  const int shutdown = peers::FreePort();
  const std::string etc = "/etc/tomcat10", base = "/var/lib/tomcat10";
  QV_ASSIGN_OR_RETURN(t.Thumbprints["pem"], MakePair(h, etc + "/c.pem", etc + "/c.key", "pem.tomcat.test"));
  std::string xml;
  if (connectors == TomcatConnectors::Every) {
    t.P12 = peers::FreePort();
    t.JKS = peers::FreePort();
    t.Locked = peers::FreePort();
    QV_RETURN_IF_ERROR(MakeTomcatStores(h, etc, t.Thumbprints));
    xml += Connector(t.P12, "certificateKeystoreFile=\"conf/a.p12\" certificateKeystorePassword=\"p12-secret\" "
                            "certificateKeystoreType=\"PKCS12\" certificateKeyAlias=\"tomcat\"") +
           Connector(t.JKS, "certificateKeystoreFile=\"${catalina.base}/conf/b.jks\" certificateKeystoreType=\"JKS\"");
  }
  xml += Connector(t.PEM, "certificateFile=\"${catalina.base}/conf/c.pem\" certificateKeyFile=\"conf/c.key\"");
  if (connectors == TomcatConnectors::Every) {
    xml += Connector(t.Locked, "certificateKeystoreFile=\"conf/locked.p12\" certificateKeystorePassword=\"wrong-secret\" "
                               "certificateKeystoreType=\"PKCS12\"");
  }
  QV_RETURN_IF_ERROR(WriteTomcatFiles(h, etc, xml, shutdown));
  for (const char* d : {"logs", "temp", "work", "webapps/ROOT"}) {
    std::filesystem::create_directories(h.Real(base + "/" + d));
  }
  QV_RETURN_IF_ERROR(h.Link(base + "/conf", "../../../etc/tomcat10"));
  QV_RETURN_IF_ERROR(h.WriteFile(kTomcatScript, TomcatScript(h.Root(), base, t.PEM), 0755));
  t.Restart = "sh '" + h.Real(kTomcatScript) + "'";
  auto checked = RunTool({"sh", h.Real(kTomcatScript), "configtest"});
  if (!checked) return Failed("tomcat configtest", checked.error());
  auto started = RunTool({"sh", h.Real(kTomcatScript)});
  if (!started) return Error(Failed("start tomcat", started.error()).Message() + "\n" + h.Log("tomcat"));
  return t;
}

std::string Served(int port, const std::string& sni, const std::string& starttls) {
  std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port);
  cmd += sni.empty() ? " -noservername" : " -servername " + sni;
  if (!starttls.empty()) cmd += " -starttls " + starttls;
  auto fp = RunTool({"sh", "-c", cmd + " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha1"});
  return fp ? Fingerprint(*fp) : "none: " + fp.error().Message();
}

void StopMail(HostRoot& h) {
  if (std::filesystem::exists(h.Real("/etc/postfix/main.cf"))) {
    (void)RunTool({"chroot", h.Root(), "/usr/sbin/postfix", "-c", "/etc/postfix", "stop"});
  }
}

void StopTomcat(HostRoot& h) {
  if (std::filesystem::exists(h.Real(kTomcatScript))) (void)RunTool({"sh", h.Real(kTomcatScript), "stop"});
}

Result<PostgresCluster> InitPostgres(HostRoot& h) {
  PostgresCluster c{.Data = "/var/lib/postgresql/15/main"};
  std::filesystem::create_directories(h.Real(c.Data));
  std::filesystem::create_directories(h.Real("/run/postgresql"));
  for (const char* d : {"/var/lib/postgresql", "/var/lib/postgresql/15", "/var/lib/postgresql/15/main",
                        "/run/postgresql"}) {
    QV_RETURN_IF_ERROR(ForPostgres(h, d, 0700));
  }
  ::chmod(h.Real("/var/lib/postgresql").c_str(), 0755);
  auto init = RunTool({"chroot", "--userspec=postgres:postgres", h.Root(), std::string(kPostgresBin) + "/initdb", "-D",
                       c.Data, "--auth=trust", "-U", "postgres"});
  if (!init) return Failed("initdb", init.error());
  QV_ASSIGN_OR_RETURN(c.Pair, MakePair(h, c.Data + "/server.crt", c.Data + "/server.key", "db.test"));
  QV_RETURN_IF_ERROR(ForPostgres(h, c.Data + "/server.crt", 0644));
  QV_RETURN_IF_ERROR(ForPostgres(h, c.Data + "/server.key", 0600));
  QV_ASSIGN_OR_RETURN(c.Snakeoil, MakePair(h, "/etc/ssl/certs/ssl-cert-snakeoil.pem",
                                           "/etc/ssl/private/ssl-cert-snakeoil.key", "snakeoil.test"));
  QV_RETURN_IF_ERROR(ForPostgres(h, "/etc/ssl/private/ssl-cert-snakeoil.key", 0600));
  return c;
}

std::string PostgresConf(int port, const std::string& data, const std::string& tls) {
  return "port = " + std::to_string(port) + "\nlisten_addresses = '127.0.0.1'\nunix_socket_directories = '/run/postgresql'\n"
         "hba_file = '" + data + "/pg_hba.conf'\nident_file = '" + data + "/pg_ident.conf'\n"
         "dynamic_shared_memory_type = mmap  # the test host's /dev is read-only\nssl = on  # TLS\n" + tls +
         "include_dir 'conf.d'\n";
}

Result<void> WritePostgresConf(HostRoot& h, int port, const PostgresCluster& c, const std::string& tls) {
  QV_RETURN_IF_ERROR(h.WriteFile(kPostgresConf, PostgresConf(port, c.Data, tls)));
  return h.WriteFile("/etc/postgresql/15/main/conf.d/data.conf", "data_directory = '" + c.Data + "'\n");
}

Result<void> StartPostgres(HostRoot& h, int port) {
  QV_RETURN_IF_ERROR(h.Start("postgres", {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups",
                                          std::string(kPostgresBin) + "/postgres", "-D", "/etc/postgresql/15/main"}));
  if (!peers::WaitTCP(port)) return Error("postgres does not answer on port " + std::to_string(port) + "\n" + h.Log("postgres"));
  return {};
}

}  // namespace quorvane::discover::hostdaemons
