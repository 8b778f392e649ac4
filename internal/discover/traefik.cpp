// Traefik on the host and in Docker: its entry points and resolvers, the
// routers and certificates of its dynamic files, the routers that Docker
// labels declare, and the traefik target suggested for each.

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/services_internal.h"
#include "discover/text.h"

namespace quorvane::discover {
namespace {

constexpr std::string_view kUnits[] = {"/etc/systemd/system/traefik.service", "/lib/systemd/system/traefik.service",
                                       "/usr/lib/systemd/system/traefik.service"};
constexpr std::string_view kHostConfigs[] = {"/etc/traefik/traefik.yml",  "/etc/traefik/traefik.yaml",
                                             "/etc/traefik/traefik.toml", "/opt/traefik/traefik.yml",
                                             "/opt/traefik/traefik.yaml", "/opt/traefik/traefik.toml"};
constexpr std::string_view kWindowsConfigs[] = {"C:\\traefik\\traefik.yml", "C:\\traefik\\traefik.yaml",
                                                "C:\\traefik\\traefik.toml", "C:\\Program Files\\Traefik\\traefik.yml",
                                                "C:\\Program Files\\Traefik\\traefik.toml"};
constexpr std::string_view kContainerConfigs[] = {"/etc/traefik/traefik.yml", "/etc/traefik/traefik.yaml",
                                                  "/etc/traefik/traefik.toml"};
constexpr std::string_view kManagedMark = "# Managed by Quorvane";

std::string SlashJoin(std::string_view folder, std::string_view name) {
  std::string out(folder);
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  if (!out.ends_with('/')) out += '/';
  return out + std::string(name);
}

std::string Extension(std::string_view path) {
  const std::string name = fileName(path);
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : base::ToLowerASCII(std::string_view(name).substr(dot));
}

std::vector<std::string> SplitDots(std::string_view key) {
  std::vector<std::string> out;
  for (auto p : base::Split(key, ".")) out.emplace_back(p);
  return out;
}

App RouterApp(std::string_view name, std::string_view source, std::string_view container) {
  App a;
  a.Kind = "traefik";
  a.Name = std::string(name);
  a.Source = std::string(source);
  a.Container = std::string(container);
  return a;
}

void ResolverManaged(App& a, std::string_view resolver) {
  a.TLS = true;
  a.Managed = "acme";
  a.ManagedBy = "Traefik (" + std::string(resolver) + ")";
}

// One property of a router of a dynamic file.
void FileRouterProperty(App& a, std::string_view prop, const std::string& value) {
  if (prop == "rule") {
    for (auto& h : ruleHosts(value)) a.Hosts.push_back(std::move(h));
  }
  if (prop == "tls" || prop.starts_with("tls.")) a.TLS = true;
  if (prop == "tls.certresolver") ResolverManaged(a, value);
  if (prop.starts_with("tls.domains.") && (prop.ends_with(".main") || prop.find(".sans.") != std::string_view::npos)) {
    a.Hosts.push_back(value);
  }
  if (prop == "entrypoints" || prop.starts_with("entrypoints.")) a.Listen.push_back(value);
}

// Each TLS application without its own way of renewal gets a copy of s.
void ShareSuggestion(std::vector<App>& apps, const std::optional<Suggestion>& s, bool keep_own) {
  if (!s) return;
  for (auto& a : apps) {
    if (keep_own && a.Suggest) continue;
    if (a.TLS && a.Managed.empty()) a.Suggest = *s;
  }
}

found Found(App a) {
  found f;
  f.app = std::move(a);
  return f;
}

}  // namespace

std::vector<std::string> ruleHosts(std::string_view rule) {
  static const RE2 matcher(R"re(Host(?:SNI)?\(([^)]*)\))re");
  static const RE2 quoted(R"re([`"']([^`"']+)[`"'])re");
  std::vector<std::string> out;
  re2::StringPiece in(rule.data(), rule.size());
  re2::StringPiece args;
  while (RE2::FindAndConsume(&in, matcher, &args)) {
    re2::StringPiece inner = args;
    std::string host;
    while (RE2::FindAndConsume(&inner, quoted, &host)) {
      if (host != "*") out.push_back(host);
    }
  }
  return out;
}

std::optional<Suggestion> traefikInstance::suggestion(env& e) const {
  std::string folder = get("providers.file.directory");
  const bool fromDirectory = !folder.empty();
  if (folder.empty()) {
    const std::string file = get("providers.file.filename");
    if (file.empty()) return std::nullopt;
    folder = e.dir(file);
  }
  const std::string host = toHost(folder);
  if (host.empty()) return std::nullopt;
  Suggestion s;
  s.Type = "traefik";
  s.Config["cert_path"] = e.join(host, "quorvane/{name}.crt");
  s.Config["key_path"] = e.join(host, "quorvane/{name}.key");
  if (fromDirectory) s.Config["dynamic_file"] = e.join(host, "quorvane-{name}.yml");
  if (!container.empty()) {
    s.Config["traefik_cert_path"] = SlashJoin(SlashJoin(folder, "quorvane"), "{name}.crt");
    s.Config["traefik_key_path"] = SlashJoin(SlashJoin(folder, "quorvane"), "{name}.key");
  }
  return s;
}

std::vector<App> traefikInstance::apps(env& e) const {
  App inst;
  inst.Kind = "traefik";
  inst.Source = source;
  inst.Container = container;
  inst.TLS = true;
  std::vector<std::string> keys;
  for (const auto& [k, v] : staticConfig) keys.push_back(k);
  for (const auto& [k, v] : flags) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> resolvers;
  for (const auto& k : keys) {
    if (k.starts_with("entrypoints.") && k.ends_with(".address")) inst.Listen.push_back(listenPort(get(k)));
    if (k.starts_with("certificatesresolvers.")) {
      auto parts = SplitDots(k);
      if (parts.size() >= 3) resolvers.push_back(parts[1]);
    }
  }
  resolvers = uniq(resolvers);
  if (!resolvers.empty()) inst.ManagedBy = "ACME: " + base::Join(resolvers, ", ");
  const std::optional<Suggestion> mine = suggestion(e);
  inst.Suggest = mine;
  std::vector<App> out = {std::move(inst)};

  std::vector<std::string> dynamic;
  const std::string folder = get("providers.file.directory");
  if (const std::string host = toHost(folder); !folder.empty() && !host.empty()) {
    for (auto& f : e.files(host)) {
      const std::string ext = Extension(f);
      if (ext == ".yml" || ext == ".yaml" || ext == ".toml") dynamic.push_back(std::move(f));
    }
  }
  const std::string file = get("providers.file.filename");
  if (const std::string host = toHost(file); !file.empty() && !host.empty()) dynamic.push_back(host);
  for (const auto& f : dynamic) {
    std::vector<App> more = dynamicApps(e, *this, f);
    ShareSuggestion(more, mine, true);
    for (auto& a : more) out.push_back(std::move(a));
  }
  return out;
}

std::vector<App> dynamicApps(env& e, const traefikInstance& inst, std::string_view file) {
  auto text = e.read(file);
  if (!text) return {};
  const flatConfig conf = flattenConfig(file, *text);
  const std::string lower = base::ToLowerASCII(file);
  bool takeover = (lower.ends_with(".yml") || lower.ends_with(".yaml")) && !text->starts_with(kManagedMark) &&
                  !conf.empty();
  for (const auto& [k, v] : conf) {
    if (!k.starts_with("tls.certificates.")) takeover = false;
  }

  struct entry {
    std::string name;
    std::string cert;
    std::string key;
  };
  std::vector<App> routers;
  std::map<std::string, std::size_t> routerAt;
  std::vector<entry> entries;
  std::map<std::string, std::size_t> entryAt;
  auto entryNamed = [&](const std::string& name) -> entry& {
    auto [it, fresh] = entryAt.try_emplace(name, entries.size());
    if (fresh) entries.push_back({name, "", ""});
    return entries[it->second];
  };
  for (const auto& [k, v] : conf) {
    const std::vector<std::string> parts = SplitDots(k);
    if (parts.size() > 3 && (parts[0] == "http" || parts[0] == "tcp") && parts[1] == "routers") {
      auto [it, fresh] = routerAt.try_emplace(parts[2], routers.size());
      if (fresh) routers.push_back(RouterApp(parts[2], file, inst.container));
      std::vector<std::string> rest(parts.begin() + 3, parts.end());
      FileRouterProperty(routers[it->second], base::Join(rest, "."), v);
    } else if (parts.size() > 3 && parts[0] == "tls" && parts[1] == "certificates") {
      entry& en = entryNamed(parts[2]);
      if (parts[3] == "certfile") en.cert = v;
      if (parts[3] == "keyfile") en.key = v;
    } else if (parts.size() == 5 && parts[0] == "tls" && parts[1] == "stores" && parts[3] == "defaultcertificate") {
      entry& en = entryNamed("store:" + parts[2]);
      if (parts[4] == "certfile") en.cert = v;
      if (parts[4] == "keyfile") en.key = v;
    }
  }

  const std::string folder = inst.get("providers.file.directory");
  const std::string hostFolder = folder.empty() ? "" : inst.toHost(folder);
  std::vector<App> out = std::move(routers);
  for (const auto& en : entries) {
    if (en.cert.empty()) continue;
    App a = RouterApp(fileName(en.cert), file, inst.container);
    a.TLS = true;
    a.CertFile = inst.toHost(en.cert);
    a.KeyFile = inst.toHost(en.key);
    if (!a.CertFile.empty() && !a.KeyFile.empty()) {
      Suggestion s;
      s.Type = "traefik";
      s.Config["cert_path"] = a.CertFile;
      s.Config["key_path"] = a.KeyFile;
      if (!inst.container.empty()) {
        s.Config["traefik_cert_path"] = en.cert;
        s.Config["traefik_key_path"] = en.key;
      }
      if (!hostFolder.empty()) s.Config["dynamic_file"] = e.join(hostFolder, "quorvane-{name}.yml");
      if (takeover) s.Config["takeover_file"] = std::string(file);
      a.Suggest = std::move(s);
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::map<std::string, std::string> traefikFlags(const std::vector<std::string>& words) {
  std::map<std::string, std::string> out;
  for (std::string_view w : words) {
    if (!w.starts_with("--")) continue;
    w.remove_prefix(2);
    const auto eq = w.find('=');
    const std::string name = base::ToLowerASCII(w.substr(0, eq));
    out[name] = eq == std::string_view::npos ? "true" : std::string(w.substr(eq + 1));
  }
  return out;
}

std::vector<App> labelRouters(std::string_view container, const std::map<std::string, std::string>& labels) {
  static const RE2 pattern(R"re(^traefik\.(http|tcp)\.routers\.([^.]+)\.(.+)$)re");
  std::map<std::string, App> routers;
  const std::string source = "docker:" + std::string(container);
  for (const auto& [key, value] : labels) {
    const std::string lower = base::ToLowerASCII(key);
    std::string kind, name, prop;
    if (!RE2::FullMatch(lower, pattern, &kind, &name, &prop)) continue;
    auto [it, fresh] = routers.try_emplace(name);
    if (fresh) it->second = RouterApp(name, source, container);
    App& a = it->second;
    if (prop == "tls" && value == "true") a.TLS = true;
    if (prop == "rule") {
      for (auto& h : ruleHosts(value)) a.Hosts.push_back(std::move(h));
    }
    if (prop == "entrypoints") {
      for (auto p : base::Split(value, ",")) a.Listen.emplace_back(p);
    }
    if (prop == "tls.certresolver") ResolverManaged(a, value);
  }
  std::vector<App> out;
  out.reserve(routers.size());
  for (auto& [n, a] : routers) out.push_back(std::move(a));
  return out;
}

std::optional<traefikInstance> nativeTraefik(env& e) {
  traefikInstance inst;
  for (auto unit : kUnits) {
    auto text = e.read(unit);
    if (!text) continue;
    for (auto raw : base::Split(*text, "\n")) {
      const std::string_view line = base::TrimSpace(raw);
      if (!line.starts_with("ExecStart=")) continue;
      inst.flags = traefikFlags(splitArgs(line.substr(std::string_view("ExecStart=").size())));
      inst.source = std::string(unit);
    }
  }
  std::string conf = inst.flags.contains("configfile") ? inst.flags["configfile"] : "";
  if (conf.empty()) {
    for (auto p : e.windows() ? std::span<const std::string_view>(kWindowsConfigs)
                              : std::span<const std::string_view>(kHostConfigs)) {
      if (e.exists(p)) {
        conf = std::string(p);
        break;
      }
    }
  }
  if (!conf.empty()) {
    inst.staticConfig = loadTraefikConfig(e, conf);
    inst.source = conf;
  }
  if (inst.source.empty()) return std::nullopt;
  return inst;
}

traefikContainers dockerTraefik(const base::Context& ctx, env& e) {
  traefikContainers out;
  RunOutput ids = e.run(ctx, "docker", {"ps", "-q"});
  if (ids.Err) {
    out.err = std::move(ids.Err);
    return out;
  }
  std::vector<std::string> args = {"inspect"};
  for (auto id : base::Fields(ids.Output)) args.emplace_back(id);
  if (args.size() == 1) return out;
  RunOutput got = e.run(ctx, "docker", args);
  if (got.Err) {
    out.err = std::move(got.Err);
    return out;
  }
  auto list = parseInspect(got.Output);
  if (!list) {
    out.err = std::move(list).error();
    return out;
  }
  for (const auto& c : *list) {
    const std::string name = c.name();
    if (base::ToLowerASCII(c.Config.Image).find("traefik") != std::string::npos) {
      traefikInstance inst;
      inst.container = name;
      inst.source = "docker:" + name;
      inst.flags = traefikFlags(c.Args);
      for (const auto& m : c.Mounts) inst.mounts.push_back(m);
      std::string conf = inst.flags.contains("configfile") ? inst.flags["configfile"] : "";
      std::string host = conf.empty() ? "" : inst.toHost(conf);
      if (conf.empty()) {
        for (auto p : kContainerConfigs) {
          std::string h = inst.toHost(p);
          if (!h.empty() && e.exists(h)) {
            conf = std::string(p);
            host = std::move(h);
            break;
          }
        }
      }
      if (!conf.empty() && !host.empty()) {
        inst.staticConfig = loadTraefikConfig(e, host);
        inst.source = host;
      }
      out.instances.push_back(std::move(inst));
    }
    for (auto& a : labelRouters(name, c.Config.Labels)) out.routers.push_back(std::move(a));
  }
  return out;
}

scanResult scanTraefik(const base::Context& ctx, env& e) {
  scanResult out;
  std::vector<traefikInstance> instances;
  if (auto native = nativeTraefik(e)) instances.push_back(std::move(*native));
  std::vector<App> routers;
  if (!e.windows()) {
    traefikContainers got = dockerTraefik(ctx, e);
    if (got.err && !isNoCommand(*got.err)) out.err = i18n::Wrap(*got.err, "err.scan.docker");
    for (auto& inst : got.instances) instances.push_back(std::move(inst));
    routers = std::move(got.routers);
  }
  for (const auto& inst : instances) {
    for (auto& a : inst.apps(e)) out.apps.push_back(Found(std::move(a)));
  }
  std::optional<Suggestion> shared;
  for (const auto& inst : instances) {
    if (inst.container.empty()) continue;
    auto s = inst.suggestion(e);
    if (!s) continue;
    if (shared) {
      shared.reset();
      break;
    }
    shared = std::move(s);
  }
  ShareSuggestion(routers, shared, false);
  for (auto& a : routers) out.apps.push_back(Found(std::move(a)));
  return out;
}

}  // namespace quorvane::discover
