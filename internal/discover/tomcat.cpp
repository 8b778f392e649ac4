// Apache Tomcat: the TLS connectors of each server.xml, with PEM files or
// a Java keystore.

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "deploy/java_keystore.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/tomcat_internal.h"

namespace quorvane::discover {
namespace {

constexpr std::string_view kUnixServerXML[] = {"/etc/tomcat*/server.xml", "/opt/tomcat*/conf/server.xml",
                                               "/usr/share/tomcat*/conf/server.xml", "/var/lib/tomcat*/conf/server.xml",
                                               "/usr/local/tomcat*/conf/server.xml"};
constexpr std::string_view kWindowsServerXML[] = {
    "C:\\Program Files\\Apache Software Foundation\\Tomcat*\\conf\\server.xml", "C:\\tomcat*\\conf\\server.xml"};

struct keystore {
  std::string file, password, type, alias;
};

std::string Attr(const pugi::xml_node& n, const char* name) { return n.attribute(name).value(); }

std::string BaseName(env& e, std::string_view path) {
  const auto at = path.find_last_of(e.windows() ? "\\/" : "/");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

App Connector(env& e, const pugi::xml_node& conn, const std::string& xml, const std::string& base,
              const std::string& reload) {
  const std::string port = Attr(conn, "port");
  App app{.Kind = "tomcat", .Name = "Connector " + port, .Source = xml, .Listen = {port}, .TLS = true};
  keystore ks{Attr(conn, "keystoreFile"), Attr(conn, "keystorePass"), Attr(conn, "keystoreType"),
              Attr(conn, "keyAlias")};
  for (auto host : conn.children("SSLHostConfig")) {
    const std::string name = Attr(host, "hostName");
    if (!name.empty() && name != "_default_") app.Hosts.push_back(name);
    for (auto c : host.children("Certificate")) {
      if (app.CertFile.empty() && !Attr(c, "certificateFile").empty()) {
        app.CertFile = tomcatPath(e, base, Attr(c, "certificateFile"));
        app.KeyFile = tomcatPath(e, base, Attr(c, "certificateKeyFile"));
      }
      if (ks.file.empty() && !Attr(c, "certificateKeystoreFile").empty()) {
        ks = {Attr(c, "certificateKeystoreFile"), Attr(c, "certificateKeystorePassword"),
              Attr(c, "certificateKeystoreType"), Attr(c, "certificateKeyAlias")};
      }
    }
  }
  if (!app.CertFile.empty()) {
    Suggestion s{.Type = "service", .Config = {{"cert_path", app.CertFile}}};
    if (!app.KeyFile.empty()) s.Config["key_path"] = app.KeyFile;
    if (!reload.empty()) s.Config["reload_command"] = reload;
    app.Suggest = std::move(s);
    return app;
  }
  if (ks.file.empty()) return app;
  const std::string path = tomcatPath(e, base, ks.file);
  app.CertFile = path;
  std::string format = base::ToLowerASCII(ks.type);
  if (format != "jks" && format != "pkcs12") format.clear();
  if (auto data = e.read(path)) {
    app.Cert = keystoreCert(*data, ks.password.empty() ? deploy::kJDKDefaultKeystorePassword : ks.password);
  }
  std::string from;
  if (app.Cert) {
    // The file is named, never the password it holds.
    from = xml;
  } else {
    noteManagedBy(app, "msg.scan.keystore_locked", path);
  }
  Suggestion s{.Type = "tomcat", .Config = {{"keystore_path", path}}};
  for (auto [k, v] : {std::pair{"password_from", &from}, {"alias", &ks.alias}, {"format", &format}}) {
    if (!v->empty()) s.Config[k] = *v;
  }
  if (!reload.empty()) s.Config["reload_command"] = reload;
  app.Suggest = std::move(s);
  return app;
}

// A Windows path as compared: letter case ignored, and the glob's "/"
// read as the registry's "\\".
std::string PathKey(std::string_view path) {
  std::string k = base::ToLowerASCII(path);
  std::replace(k.begin(), k.end(), '/', '\\');
  return k;
}

}  // namespace

std::string tomcatReload(env& e, std::string_view path) {
  if (e.windows()) return "";
  static const RE2 re(R"re(/(?:etc|var/lib|usr/share)/(tomcat\d*)/)re");
  std::string unit;
  if (RE2::PartialMatch(path, re, &unit)) return "systemctl restart " + unit;
  return "systemctl restart tomcat";
}

std::string tomcatPath(env& e, std::string_view base, std::string_view value) {
  std::string v = base::ReplaceAll(value, "${catalina.base}", base);
  v = base::ReplaceAll(v, "${catalina.home}", base);
  return e.join(base, v);
}

std::vector<App> tomcatApps(env& e, std::string_view text, const std::string& xml, const std::string& reload) {
  std::vector<App> out;
  pugi::xml_document doc;
  // Neither a document type nor entities of its own are read: the parser
  // expands only the predefined ones.
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default)) return out;
  const std::string folder = e.dir(xml);
  std::string base = e.dir(folder);
  if (!e.windows() && folder.starts_with("/etc/tomcat")) base = "/var/lib/" + BaseName(e, folder);
  for (auto svc : doc.document_element().children("Service")) {
    for (auto conn : svc.children("Connector")) {
      if (base::ToLowerASCII(Attr(conn, "SSLEnabled")) != "true") continue;
      if (out.size() >= kMaxApps) return out;
      out.push_back(Connector(e, conn, xml, base, reload));
    }
  }
  return out;
}

scanResult scanTomcat(const base::Context& ctx, env& e) {
  std::vector<std::string> files;
  std::map<std::string, std::string> services;
  if (e.windows()) {
    for (auto p : kWindowsServerXML) {
      for (auto& m : e.glob(p)) files.push_back(std::move(m));
    }
    for (const auto& [path, svc] : tomcatServices(e)) {
      const std::string key = PathKey(path);
      services[key] = svc;
      if (std::none_of(files.begin(), files.end(), [&](const auto& f) { return PathKey(f) == key; })) {
        files.push_back(path);
      }
    }
  } else {
    for (auto p : kUnixServerXML) {
      for (auto& m : e.glob(p)) files.push_back(std::move(m));
    }
  }
  scanResult r;
  // Debian links /var/lib/tomcat10/conf to /etc/tomcat10: one instance,
  // found twice, is read once.
  std::set<std::string> seen;
  for (const auto& xml : files) {
    if (ctx.Done()) break;
    const std::string real = e.realPath(xml);
    if (!seen.insert(real.empty() ? xml : real).second) continue;
    auto text = e.read(xml);
    if (!text) continue;
    std::string reload;
    appTrust tr;
    if (auto it = services.find(e.windows() ? PathKey(xml) : xml); it != services.end()) {
      reload = restartService(it->second);
      tr.service = it->second;
    } else {
      reload = tomcatReload(e, xml);
    }
    for (auto& a : tomcatApps(e, *text, xml, reload)) {
      if (r.apps.size() >= kMaxApps) return r;
      r.apps.push_back({std::move(a), tr});
    }
  }
  return r;
}

}  // namespace quorvane::discover
