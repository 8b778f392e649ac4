// MailStore Server, PRTG and ScriptRunner: Windows applications found
// through their services, each with a deployment target of its own.

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/windows_apps_internal.h"

namespace quorvane::discover {
namespace {


// The folder of a Windows path without its last backslash; empty without one.
std::string_view Folder(std::string_view path) {
  const auto at = path.rfind('\\');
  return at == std::string_view::npos ? std::string_view() : path.substr(0, at);
}

}  // namespace

std::pair<std::string, bool> serviceProgram(env& e, std::string_view service) {
  auto [image, present] = e.win->regValue(std::string(kServicesKey) + "\\" + std::string(service), "ImagePath");
  if (!present) return {"", false};
  std::string_view t = base::TrimSpace(image);
  if (t.starts_with("\"")) t.remove_prefix(1);
  if (t.ends_with("\"")) t.remove_suffix(1);
  // Lower-casing ASCII keeps every byte in place.
  if (const auto at = base::ToLowerASCII(t).find(".exe"); at != std::string::npos) t = t.substr(0, at + 4);
  return {std::string(t), true};
}

App mailStoreApp(env& e, std::string_view path, const Result<std::string>& text) {
  App app{.Kind = "mailstore", .Name = "MailStore Server", .Source = std::string(path), .Hosts = scanHosts(e),
          .Listen = {"443"}, .TLS = true};
  if (!text) return app;
  static const RE2 port(R"re("Secure Web Server Listen"\s*:\s*"[^"]*?:(\d+)")re");
  static const RE2 thumb(R"re("Certifi?cate Thumbprint"\s*:\s*"([0-9A-Fa-f]*)")re");
  std::string group;
  if (RE2::PartialMatch(*text, port, &group)) app.Listen = {group};
  if (RE2::PartialMatch(*text, thumb, &group) && !group.empty()) {
    app.Thumbprint = base::ToUpperASCII(group);
    if (e.win) app.Cert = e.win->storeCert(app.Thumbprint);
  }
  app.Suggest = Suggestion{.Type = "mailstore", .Config = {{"config_path", std::string(path)}}};
  return app;
}

scanResult scanMailStore(const base::Context&, env& e) {
  if (!e.win) return {};
  auto [program, present] = serviceProgram(e, "MailStoreServer");
  if (!present) return {};
  const auto at = program.rfind('\\');
  const std::string path = (at == std::string::npos ? "" : program.substr(0, at + 1)) + "MailStoreServer.json";
  return {{found{.app = mailStoreApp(e, path, e.read(path)), .tr = {}}}, std::nullopt};
}

std::string prtgCertDir(env& e, std::string_view program) {
  const std::string folder(Folder(program));
  const std::string_view up = Folder(folder);
  const std::string parent = folder.find('\\') == std::string::npos ? folder : std::string(up);
  for (const auto& f : {folder, parent}) {
    if (e.exists(f + "\\cert\\prtg.crt")) return f + "\\cert";
  }
  const std::string_view last = std::string_view(folder).substr(folder.rfind('\\') + 1);
  return (base::EqualFoldASCII(last, "64 bit") ? parent : folder) + "\\cert";
}

std::pair<std::vector<std::string>, std::optional<Cert>> prtgPorts(const base::Context& ctx, env& e,
                                                                   std::string_view program) {
  auto [all, err] = e.listeners(ctx);
  if (err) return {};
  std::vector<const listener*> ls;
  for (const auto& l : all) ls.push_back(&l);
  std::stable_sort(ls.begin(), ls.end(), [](const listener* a, const listener* b) { return a->Port < b->Port; });
  std::set<int> taken;
  std::vector<std::string> ports;
  std::optional<Cert> first;
  for (const listener* l : ls) {
    if (ctx.Done()) break;
    if (!base::EqualFoldASCII(l->Path, program) || taken.contains(l->Port) || isLoopback(l->Addr)) continue;
    // Ports above 49151 are the system's ephemeral range, not the web server's.
    if (l->Port > 49151) continue;
    taken.insert(l->Port);
    auto cert = e.probeTLS(ctx, *l);
    if (!cert) continue;
    ports.push_back(std::to_string(l->Port));
    if (!first) first = std::move(cert);
  }
  return {std::move(ports), std::move(first)};
}

scanResult scanPRTG(const base::Context& ctx, env& e) {
  if (!e.win) return {};
  std::string name = "PRTG Network Monitor", svc;
  auto [program, core] = serviceProgram(e, "PRTGCoreService");
  if (!core) {
    bool probe = false;
    std::tie(program, probe) = serviceProgram(e, "PRTGProbeService");
    if (!probe) return {};
    name = "PRTG Remote Probe";
    svc = "PRTGProbeService";
  }
  const std::string dir = prtgCertDir(e, program);
  found f{.app = App{.Kind = "prtg", .Name = name, .Source = dir + "\\prtg.crt", .Hosts = scanHosts(e),
                     .Listen = {"443"}, .TLS = true},
          .tr = {}};
  if (e.exists(dir + "\\prtg.crt")) {
    f.app.CertFile = dir + "\\prtg.crt";
    f.app.KeyFile = dir + "\\prtg.key";
  }
  auto [ports, cert] = prtgPorts(ctx, e, program);
  if (!ports.empty()) f.app.Listen = std::move(ports);
  if (cert) {
    f.app.Thumbprint = cert->Thumbprint;
    f.app.Cert = std::move(cert);
  }
  Suggestion s{.Type = "prtg", .Config = {{"cert_dir", dir}}};
  if (!svc.empty()) s.Config["service"] = svc;
  f.app.Suggest = std::move(s);
  return {{std::move(f)}, std::nullopt};
}

scanResult scanScriptRunner(const base::Context&, env& e) {
  if (!e.win || !serviceProgram(e, "ScriptRunnerService").second) return {};
  found f{.app = App{.Kind = "scriptrunner", .Name = "ScriptRunner", .Source = "ScriptRunnerService",
                     .Hosts = scanHosts(e), .Listen = {"80"}},
          .tr = {}};
  const std::string key = std::string(kServicesKey) + "\\HTTP\\Parameters\\SslBindingInfo";
  std::string port, hash;
  bool chosen = false;
  for (const auto& name : e.win->regSubkeys(key)) {
    auto [h, present] = e.win->regValue(key + "\\" + name, "SslCertHash");
    const auto colon = name.rfind(':');
    if (!present || colon == std::string::npos) continue;
    const std::string p = name.substr(colon + 1);
    if (chosen && p != "443") continue;
    chosen = true;
    port = p;
    hash = h;
  }
  if (chosen) {
    f.app.TLS = true;
    f.app.Listen.push_back(port);
    f.app.Thumbprint = base::ToUpperASCII(hash);
    f.app.Cert = e.win->storeCert(f.app.Thumbprint);
    f.app.Suggest = Suggestion{.Type = "scriptrunner", .Config = {{"port", port}}};
  }
  return {{std::move(f)}, std::nullopt};
}

}  // namespace quorvane::discover
