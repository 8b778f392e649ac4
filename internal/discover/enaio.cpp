// enaio gateways: Spring Boot services under Procrun whose HTTPS settings
// lie in the gateway's application*.yml files.

#include <re2/re2.h>

#include <set>
#include <string>
#include <vector>

#include "base/hostport.h"
#include "base/strings.h"
#include "deploy/shell.h"
#include "deploy/tomcat_deployer.h"
#include "discover/containers_internal.h"
#include "discover/enaio_internal.h"
#include "discover/scan_internal.h"
#include "discover/windows_apps_internal.h"

namespace quorvane::discover {
namespace {

constexpr std::string_view kProcrun = "SOFTWARE\\WOW6432Node\\Apache Software Foundation\\Procrun 2.0\\";

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The first listener of a port (0: any) or a program (empty: any) that is
// not on a loopback address.
const listener* Outside(const std::vector<listener>& ls, int port, std::string_view program) {
  for (const auto& l : ls) {
    if (isLoopback(l.Addr)) continue;
    if (port != 0 && l.Port != port) continue;
    if (!program.empty() && !base::EqualFoldASCII(l.Path, program)) continue;
    return &l;
  }
  return nullptr;
}

}  // namespace

std::string backslashed(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::pair<std::string, std::vector<std::string>> enaioStartParams(std::string_view params) {
  static const RE2 port(R"re(--server\.port=(\d+))re");
  static const RE2 profiles(R"re(--spring\.profiles\.active=([\w.,-]+?)(?:,--|,?$))re");
  std::pair<std::string, std::vector<std::string>> out;
  RE2::PartialMatch(params, port, &out.first);
  std::string list;
  if (RE2::PartialMatch(params, profiles, &list)) {
    for (auto p : base::Split(list, ",")) out.second.emplace_back(p);
  } else {
    out.second = {"prod"};
  }
  return out;
}

std::vector<enaioGateway> enaioGateways(env& e) {
  std::vector<enaioGateway> out;
  if (!e.win) return out;
  std::set<std::string> taken;
  for (const auto& svc : e.winServices()) {
    const std::string start = std::string(kProcrun) + svc.Name + "\\Parameters\\Start";
    const std::string java = std::string(kProcrun) + svc.Name + "\\Parameters\\Java";
    const std::string hay = base::ToLowerASCII(svc.Exe + " " + e.win->regValue(java, "Classpath").first);
    if (!Contains(hay, "gateway") || !(Contains(hay, "enaio") || Contains(hay, "os-gateway"))) continue;
    std::vector<std::string> candidates;
    if (auto [dir, present] = e.win->regValue(start, "WorkingPath"); present) {
      while (dir.ends_with("\\")) dir.pop_back();
      if (!dir.empty()) candidates.push_back(dir);
    }
    for (const auto& folder : winAncestors(svc.Exe, 1)) {
      // The matches come with slashes; the gateway's paths keep the host's form.
      for (auto& m : e.glob(folder + "\\apps\\*gateway*")) candidates.push_back(backslashed(std::move(m)));
    }
    const std::string params = e.win->regValue(start, "Params").first;
    for (const auto& c : candidates) {
      const std::string key = base::ToLowerASCII(c);
      if (taken.contains(key) || e.glob(c + "\\config\\application*.yml").empty()) continue;
      taken.insert(key);
      auto [port, profiles] = enaioStartParams(params);
      out.push_back({.appDir = c, .svc = svc.Name, .port = port, .profiles = profiles, .exe = svc.Exe});
      break;
    }
  }
  return out;
}

App enaioApp(const base::Context& ctx, env& e, const enaioGateway& gw, const std::vector<listener>& ls) {
  std::vector<std::string> files = {e.join(gw.appDir, "config\\application.yml")};
  for (const auto& p : gw.profiles) {
    files.push_back(e.join(gw.appDir, "config\\application-" + std::string(base::TrimSpace(p)) + ".yml"));
  }
  std::map<std::string, std::string> https;
  std::string passwordFile, source, port = gw.port;
  for (const auto& f : files) {
    auto text = e.read(f);
    if (!text) continue;
    source = f;
    auto block = deploy::YAMLBlock(*text, "https");
    if (auto it = block.find("keystorePass"); it != block.end() && !it->second.empty()) passwordFile = f;
    for (auto& [k, v] : block) https[k] = std::move(v);
    if (port.empty()) {
      auto server = deploy::YAMLBlock(*text, "server");
      if (auto it = server.find("port"); it != server.end() && !it->second.empty()) port = it->second;
    }
  }
  if (port.empty()) {
    const listener* l = Outside(ls, 0, gw.exe);
    port = l ? std::to_string(l->Port) : "443";
  }
  App app{.Kind = "enaio", .Name = gw.svc, .Source = source, .Hosts = scanHosts(e), .Listen = {port}};
  auto get = [&](const char* k) { return https.contains(k) ? https.at(k) : std::string(); };
  const std::string file = get("keystoreFile"), pass = get("keystorePass");
  if (!base::EqualFoldASCII(get("enabled"), "true") || file.empty()) return app;
  app.TLS = true;
  const std::string store = e.join(gw.appDir, backslashed(file));
  app.CertFile = store;
  if (auto data = e.read(store); data && !pass.empty()) app.Cert = keystoreCert(*data, pass);
  if (!app.Cert) {
    noteManagedBy(app, "msg.scan.enaio_keystore_locked", store);
    const auto n = base::ParsePort(port);
    if (const listener* l = n ? Outside(ls, *n, "") : nullptr) {
      if (auto cert = e.probeTLS(ctx, *l)) {
        app.Thumbprint = cert->Thumbprint;
        app.Cert = std::move(cert);
      }
    }
    passwordFile.clear();
  }
  const std::string type = base::ToLowerASCII(get("keystoreType"));
  Suggestion s{.Type = "tomcat", .Config = {}};
  for (const auto& [k, v] : std::initializer_list<std::pair<const char*, std::string>>{
           {"keystore_path", store},
           {"password_from", passwordFile},
           {"alias", get("keyAlias")},
           {"format", type == "jks" || type == "pkcs12" ? type : ""},
           {"reload_command", restartService(gw.svc)}}) {
    if (!v.empty()) s.Config[k] = v;
  }
  app.Suggest = std::move(s);
  return app;
}

scanResult scanEnaio(const base::Context& ctx, env& e) {
  if (!e.win) return {};
  const auto gateways = enaioGateways(e);
  if (gateways.empty()) return {};
  const auto& ls = e.listeners(ctx).first;
  scanResult out;
  for (const auto& gw : gateways) out.apps.push_back({.app = enaioApp(ctx, e, gw, ls), .tr = {}});
  return out;
}

}  // namespace quorvane::discover
