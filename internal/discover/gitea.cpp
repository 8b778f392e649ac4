// Gitea and Forgejo: the installation on the host and those in Docker
// containers, read from their app.ini, with the suggested gitea target.

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"

namespace quorvane::discover {
namespace {

constexpr std::size_t kMaxINILine = 65536;

std::string IniValue(const iniMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

std::string OrDefault(std::string v, std::string fallback) { return v.empty() ? fallback : v; }

// Joins by "/" path rules.
std::string JoinUnixPath(std::string_view folder, std::string_view name) {
  env unix;
  unix.goos = "linux";
  return unix.join(folder, name);
}

// The host of "scheme://[user@]host[:port]/...", without brackets; empty
// when the text names none.
std::string URLHostName(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? std::string() : std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

void AddSetting(Suggestion& s, const char* key, const std::string& value) {
  if (!value.empty()) s.Config[key] = value;
}

const std::pair<const char*, const char*> kContainerINIs[] = {
    {"/data/gitea/conf/app.ini", "/data/gitea"},
    {"/etc/gitea/app.ini", "/var/lib/gitea/custom"},
};

}  // namespace

bool isTrue(std::string_view text) {
  const std::string v = base::ToLowerASCII(base::TrimSpace(text));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::pair<iniMap, iniMap> parseGiteaINI(std::string_view text) {
  iniMap top, server;
  enum { kTop, kServer, kOther } section = kTop;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxINILine) break;
    line = base::TrimSpace(line);
    if (line.empty() || line.starts_with(';') || line.starts_with('#')) continue;
    if (line.starts_with('[') && line.ends_with(']') && line.size() >= 2) {
      const std::string name = base::ToLowerASCII(base::TrimSpace(line.substr(1, line.size() - 2)));
      section = name.empty() ? kTop : name == "server" ? kServer : kOther;
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || section == kOther) continue;
    std::string key = base::ToUpperASCII(base::TrimSpace(line.substr(0, eq)));
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '`')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '`')) value.remove_suffix(1);
    (section == kTop ? top : server)[std::move(key)] = std::string(value);
  }
  return {std::move(top), std::move(server)};
}

App giteaApp(const iniMap&, const iniMap& server, std::string_view ini, std::string_view custom,
             const pathMap& mapPath) {
  App app;
  app.Kind = "gitea";
  app.Source = std::string(ini);
  app.TLS = base::EqualFoldASCII(IniValue(server, "PROTOCOL"), "https");
  if (auto d = IniValue(server, "DOMAIN"); !d.empty()) app.Hosts.push_back(d);
  if (auto h = URLHostName(IniValue(server, "ROOT_URL")); !h.empty()) app.Hosts.push_back(h);
  if (isTrue(IniValue(server, "ENABLE_ACME")) || isTrue(IniValue(server, "ENABLE_LETSENCRYPT"))) {
    app.Managed = "acme";
    app.ManagedBy = "Gitea (ACME)";
  }
  if (app.TLS) {
    auto mapped = [&](const char* key) {
      std::string v = IniValue(server, key);
      if (v.empty()) return std::string();
      if (!v.starts_with('/')) v = JoinUnixPath(custom, v);
      return mapPath(v);
    };
    app.CertFile = mapped("CERT_FILE");
    app.KeyFile = mapped("KEY_FILE");
  }
  return app;
}

std::optional<Suggestion> giteaSuggestion(const App& app, const iniMap&, const iniMap& server, std::string_view ini,
                                          std::string_view custom, const pathMap& mapPath, std::string_view restart,
                                          const std::vector<std::pair<std::string, std::string>>& extra) {
  if (!app.Managed.empty()) return std::nullopt;
  std::string cert, key, certRef, keyRef;
  if (!app.CertFile.empty() && !app.KeyFile.empty()) {
    cert = app.CertFile;
    key = app.KeyFile;
    certRef = IniValue(server, "CERT_FILE");
    keyRef = IniValue(server, "KEY_FILE");
  } else {
    cert = mapPath(JoinUnixPath(custom, "https/cert.pem"));
    key = mapPath(JoinUnixPath(custom, "https/key.pem"));
    certRef = "https/cert.pem";
    keyRef = "https/key.pem";
  }
  if (cert.empty() || key.empty()) return std::nullopt;
  Suggestion s{.Type = "gitea", .Config = {}};
  AddSetting(s, "app_ini", std::string(ini));
  AddSetting(s, "cert_path", cert);
  AddSetting(s, "key_path", key);
  AddSetting(s, "cert_ref", certRef);
  AddSetting(s, "key_ref", keyRef);
  AddSetting(s, "restart_command", std::string(restart));
  for (const auto& [k, v] : extra) {
    if (!v.empty()) s.Config[k] = v;
  }
  return s;
}

scanResult scanGitea(const base::Context& ctx, env& e) {
  scanResult out;
  const pathMap same = [](std::string_view p) { return std::string(p); };
  for (const char* ini : {"/etc/gitea/app.ini", "/etc/forgejo/app.ini", "/var/lib/gitea/custom/conf/app.ini"}) {
    auto text = e.read(ini);
    if (!text) continue;
    auto [top, server] = parseGiteaINI(*text);
    std::string custom = IniValue(top, "CUSTOM_PATH");
    if (custom.empty()) custom = JoinUnixPath(OrDefault(IniValue(top, "WORK_PATH"), "/var/lib/gitea"), "custom");
    found f;
    f.app = giteaApp(top, server, ini, custom, same);
    f.app.Listen = {OrDefault(IniValue(server, "HTTP_PORT"), "3000")};
    f.app.Suggest = giteaSuggestion(f.app, top, server, ini, custom, same, "systemctl restart gitea", {});
    out.apps.push_back(std::move(f));
    break;
  }
  auto [list, err] = e.containers(ctx);
  if (err) {
    if (!isNoCommand(*err)) out.err = *err;
    return out;
  }
  const bool published443 = std::any_of(list.begin(), list.end(), [](const dockerContainer& c) {
    for (const auto& [k, bindings] : c.HostConfig.PortBindings) {
      for (const auto& b : bindings) {
        if (b.HostPort == "443") return true;
      }
    }
    return false;
  });
  for (const auto& c : list) {
    const std::string image = base::ToLowerASCII(c.Config.Image);
    if (image.find("gitea") == std::string::npos && image.find("forgejo") == std::string::npos) continue;
    std::string hostINI, custom, text;
    for (const auto& [ini, folder] : kContainerINIs) {
      std::string h = c.toHost(ini);
      if (h.empty()) continue;
      auto got = e.read(h);
      if (!got) continue;
      hostINI = std::move(h);
      custom = folder;
      text = std::move(*got);
      break;
    }
    if (hostINI.empty()) continue;
    auto [top, server] = parseGiteaINI(text);
    const pathMap toHost = [&c](std::string_view p) { return c.toHost(p); };
    found f;
    f.app = giteaApp(top, server, hostINI, custom, toHost);
    f.app.Name = c.name();
    f.app.Container = c.name();
    const std::string port = OrDefault(IniValue(server, "HTTP_PORT"), "3000");
    f.app.Listen = c.hostPorts(port);
    if (f.app.Listen.empty()) f.app.Listen = {port};
    std::vector<std::pair<std::string, std::string>> extra;
    auto label = [&c](const char* k) {
      auto it = c.Config.Labels.find(k);
      return it == c.Config.Labels.end() ? std::string() : it->second;
    };
    const std::string files = label("com.docker.compose.project.config_files");
    const std::string service = label("com.docker.compose.service");
    if (!files.empty() && !service.empty() && files.find(',') == std::string::npos) {
      extra = {{"compose_file", files}, {"compose_service", service}};
      if (!published443) extra.emplace_back("https_port", "443");
    }
    f.app.Suggest = giteaSuggestion(f.app, top, server, hostINI, custom, toHost, "docker restart " + c.name(), extra);
    out.apps.push_back(std::move(f));
  }
  return out;
}

}  // namespace quorvane::discover
