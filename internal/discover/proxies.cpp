// HAProxy, Caddy and lighttpd: one main configuration file each (lighttpd
// with its includes), read line by line.

#include <re2/re2.h>

#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/proxies_internal.h"
#include "discover/scan_internal.h"
#include "discover/text.h"

namespace quorvane::discover {
namespace {

constexpr std::string_view kHAProxySections[] = {"global",    "defaults", "frontend", "backend", "listen",
                                                 "peers",     "resolvers", "userlist", "mailers", "program",
                                                 "cache",     "ring",     "http-errors"};
constexpr std::string_view kHAProxySkipped[] = {".key", ".ocsp", ".issuer", ".sctl"};
constexpr std::string_view kCaddyCandidates[] = {"/etc/caddy/Caddyfile", "/usr/local/etc/caddy/Caddyfile",
                                                 "C:\\caddy\\Caddyfile", "C:\\Program Files\\Caddy\\Caddyfile"};
constexpr int kMaxLighttpdDepth = 5;
// Reads of one lighttpd configuration: an include pattern that matches its
// own folder would otherwise multiply at every level.
constexpr int kMaxLighttpdReads = 2000;

const RE2& HostPattern() {
  static const RE2 re(R"re((?i)(hdr(_beg|_end|_dom)?\(host\)|ssl_fc_sni|req\.ssl_sni|req_ssl_sni|req\.hdr\(host\)))re");
  return re;
}

template <class F>
void ForEachLine(std::string_view text, F fn) {
  for (auto line : base::Split(text, "\n")) fn(line);
}

std::string_view StripComment(std::string_view line) {
  if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  return base::TrimSpace(line);
}

// The first double-quoted text of line, or none.
std::optional<std::string> FirstQuoted(std::string_view line) {
  const auto open = line.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = line.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(open + 1, close - open - 1));
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void ClearManaged(App& a) {
  a.Managed.clear();
  a.ManagedBy.clear();
  a.ManagedByMsg = {};
}

}  // namespace

bool looksLikeHost(std::string_view word) {
  if (word.find('.') == std::string_view::npos) return false;
  if (word.find_first_of("()/\\{}$=\"'") != std::string_view::npos) return false;
  for (char c : word) {
    if (c != '.' && (c < '0' || c > '9')) return true;
  }
  return false;
}

std::vector<std::string> hostMatches(std::string_view line) {
  re2::StringPiece input(line.data(), line.size());
  re2::StringPiece match;
  if (!HostPattern().Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) return {};
  const std::size_t after = static_cast<std::size_t>(match.data() - line.data()) + match.size();
  std::vector<std::string> out;
  for (auto f : base::Fields(line.substr(after))) {
    if (f == "}" || f == "if" || f == "unless" || f == "or" || f == "||") break;
    if (f.starts_with('-') || !looksLikeHost(f)) continue;
    if (f.starts_with('.')) f.remove_prefix(1);
    out.emplace_back(f);
  }
  return out;
}

std::vector<std::string> crtListPaths(env& e, std::string_view text, std::string_view base) {
  std::vector<std::string> out;
  ForEachLine(text, [&](std::string_view line) {
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto fields = base::Fields(line);
    if (!fields.empty()) out.push_back(e.join(base, fields[0]));
  });
  return out;
}

std::vector<std::string> crtList(env& e, std::string_view list, std::string_view base) {
  auto text = e.read(list);
  if (!text) return {};
  return crtListPaths(e, *text, base);
}

std::vector<frontend> haproxyFrontends(env& e, std::string_view text) {
  std::vector<frontend> out;
  std::string section, base;
  frontend* cur = nullptr;
  ForEachLine(text, [&](std::string_view raw) {
    const std::string_view line = StripComment(raw);
    if (line.empty()) return;
    const auto fields = base::Fields(line);
    for (auto s : kHAProxySections) {
      if (fields[0] != s) continue;
      section = std::string(s);
      cur = nullptr;
      if ((s == "frontend" || s == "listen") && fields.size() > 1) {
        out.push_back({.name = std::string(fields[1])});
        cur = &out.back();
        if (s == "listen" && fields.size() > 2) cur->listen.push_back(listenPort(fields[2]));
      }
      return;
    }
    if (section == "global" && fields[0] == "crt-base" && fields.size() > 1) base = std::string(fields[1]);
    if (cur == nullptr) return;
    if (fields[0] == "bind" && fields.size() > 1) {
      for (auto part : base::Split(fields[1], ",")) cur->listen.push_back(listenPort(part));
      for (std::size_t i = 2; i + 1 < fields.size(); i++) {
        if (fields[i] == "crt") {
          cur->crts.push_back(e.join(base, fields[i + 1]));
        } else if (fields[i] == "crt-list") {
          for (auto& p : crtList(e, e.join(base, fields[i + 1]), base)) cur->crts.push_back(std::move(p));
        }
      }
      return;
    }
    for (auto& h : hostMatches(line)) cur->hosts.push_back(std::move(h));
  });
  return out;
}

Suggestion haproxySuggestion(env& e, std::string_view file) {
  Suggestion s{.Type = "haproxy", .Config = {{"cert_path", std::string(file)}}};
  const std::string key = std::string(file) + ".key";
  if (e.exists(key)) s.Config["key_path"] = key;
  return s;
}

scanResult scanHAProxy(const base::Context& ctx, env& e) {
  std::string conf;
  for (std::string_view c : {"/etc/haproxy/haproxy.cfg", "/usr/local/etc/haproxy/haproxy.cfg"}) {
    if (e.exists(c)) {
      conf = std::string(c);
      break;
    }
  }
  if (conf.empty()) return {};
  auto text = e.read(conf);
  if (!text) return {{}, text.error()};
  scanResult out;
  auto full = [&] { return out.apps.size() >= kMaxApps || ctx.Done(); };
  for (const auto& fe : haproxyFrontends(e, *text)) {
    if (full()) break;
    App base{.Kind = "haproxy", .Name = fe.name, .Source = conf, .Hosts = fe.hosts, .Listen = fe.listen};
    if (fe.crts.empty()) {
      out.apps.push_back({base, {}});
      continue;
    }
    for (const auto& crt : fe.crts) {
      if (full()) break;
      App a = base;
      a.TLS = true;
      if (!e.isDir(crt)) {
        a.CertFile = crt;
        a.Suggest = haproxySuggestion(e, crt);
        out.apps.push_back({std::move(a), {}});
        continue;
      }
      a.Suggest = Suggestion{.Type = "haproxy", .Config = {{"cert_path", e.join(crt, "{name}.pem")}}};
      out.apps.push_back({std::move(a), {}});
      for (const auto& m : e.glob(e.join(crt, "*"))) {
        // A folder of many files stops once the report is full.
        if (full()) break;
        bool skipped = false;
        for (auto suffix : kHAProxySkipped) skipped = skipped || m.ends_with(suffix);
        if (skipped || e.isDir(m)) continue;
        App f{.Kind = "haproxy", .Name = fe.name + " \u00b7 " + fileName(m), .Source = conf, .Listen = fe.listen,
              .TLS = true, .CertFile = m};
        f.Suggest = haproxySuggestion(e, m);
        out.apps.push_back({std::move(f), {}});
      }
    }
  }
  return out;
}

std::vector<App> caddyApps(std::string_view text, std::string_view path) {
  std::vector<App> out;
  long depth = 0;
  std::optional<std::size_t> site;
  ForEachLine(text, [&](std::string_view raw) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) return;
    if (depth == 0 && line.ends_with('{')) {
      const std::string_view addrs = base::TrimSpace(line.substr(0, line.size() - 1));
      if (!addrs.empty() && !addrs.starts_with('(')) {
        App a{.Kind = "caddy", .Source = std::string(path), .TLS = true, .Managed = "acme", .ManagedBy = "Caddy"};
        for (auto comma : base::Split(addrs, ",")) {
          for (auto addr : base::Split(comma, " ")) {
            if (addr.empty()) continue;
            if (addr.starts_with("http://")) {
              a.TLS = false;
              ClearManaged(a);
            }
            std::string host = hostOnly(addr);
            if (!host.empty() && !addr.starts_with(':')) a.Hosts.push_back(std::move(host));
            const auto colon = addr.rfind(':');
            if (addr.find(':', 1) != std::string_view::npos && !addr.ends_with("//")) {
              const std::string_view port = addr.substr(colon + 1);
              if (!port.empty() && AllDigits(port)) a.Listen.emplace_back(port);
            }
          }
        }
        if (a.Hosts.empty()) {
          ClearManaged(a);
        } else {
          a.Name = a.Hosts[0];
        }
        out.push_back(std::move(a));
        site = out.size() - 1;
      }
    } else if (depth == 1 && site) {
      const auto args = splitArgs(line);
      App& a = out[*site];
      if (args.size() >= 2 && args[0] == "tls") {
        if (args.size() >= 3 && args[1].find('@') == std::string::npos) {
          a.CertFile = args[1];
          a.KeyFile = args[2];
          ClearManaged(a);
          if (!args[1].empty()) {
            Suggestion s{.Type = "service", .Config = {{"cert_path", args[1]}}};
            if (!args[2].empty()) s.Config["key_path"] = args[2];
            s.Config["reload_command"] = "systemctl reload caddy";
            a.Suggest = std::move(s);
          }
        } else if (args[1] == "internal") {
          noteManagedBy(a, "msg.scan.caddy_internal");
        }
      }
    }
    for (char c : line) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    if (depth < 1) {
      depth = 0;
      site.reset();
    }
  });
  return out;
}

scanResult scanCaddy(const base::Context&, env& e) {
  for (auto c : kCaddyCandidates) {
    if (!e.exists(c)) continue;
    auto text = e.read(c);
    if (!text) return {{}, text.error()};
    scanResult out;
    for (auto& a : caddyApps(*text, c)) {
      if (out.apps.size() >= kMaxApps) break;
      out.apps.push_back({std::move(a), {}});
    }
    return out;
  }
  return {};
}

void lighttpdWalk(const base::Context& ctx, env& e, std::string_view main, std::string_view text, int depth,
                  int& reads, App& app) {
  ForEachLine(text, [&](std::string_view raw) {
    const std::string_view line = StripComment(raw);
    std::string_view key, value;
    const auto eq = line.find('=');
    if (eq != std::string_view::npos) {
      key = base::TrimSpace(line.substr(0, eq));
      value = unquoted(base::TrimSpace(line.substr(eq + 1)));
    }
    if (line.starts_with("include ") || line.starts_with("include\t")) {
      const std::string_view pattern = unquoted(base::TrimSpace(line.substr(7)));
      for (const auto& m : e.glob(e.join(e.dir(main), pattern))) {
        // A scan that ran out of time stops before the next file.
        if (ctx.Done() || depth + 1 > kMaxLighttpdDepth || ++reads > kMaxLighttpdReads) return;
        auto sub = e.read(m);
        if (sub) lighttpdWalk(ctx, e, main, *sub, depth + 1, reads, app);
      }
      return;
    }
    if (line.starts_with(R"($SERVER["socket"])")) {
      if (auto q = FirstQuoted(line.substr(17))) app.Listen.push_back(listenPort(*q));
      return;
    }
    if (line.starts_with(R"($HTTP["host"])")) {
      if (line.find("==") == std::string_view::npos) return;
      if (auto q = FirstQuoted(line.substr(13))) app.Hosts.push_back(std::move(*q));
      return;
    }
    if (eq == std::string_view::npos) return;
    if (key == "ssl.pemfile" && app.CertFile.empty()) app.CertFile = std::string(value);
    if (key == "ssl.privkey" && app.KeyFile.empty()) app.KeyFile = std::string(value);
    if (key == "ssl.engine" && value == "enable") app.TLS = true;
  });
}

scanResult scanLighttpd(const base::Context& ctx, env& e) {
  for (std::string_view c : {"/etc/lighttpd/lighttpd.conf", "/usr/local/etc/lighttpd/lighttpd.conf"}) {
    if (!e.exists(c)) continue;
    App app{.Kind = "lighttpd", .Source = std::string(c)};
    int reads = 0;
    if (auto text = e.read(c)) lighttpdWalk(ctx, e, c, *text, 0, reads, app);
    if (!app.CertFile.empty()) {
      Suggestion s{.Type = "service", .Config = {{"cert_path", app.CertFile}}};
      if (!app.KeyFile.empty()) s.Config["key_path"] = app.KeyFile;
      s.Config["reload_command"] = "systemctl restart lighttpd";
      app.Suggest = std::move(s);
    }
    return {{{std::move(app), {}}}, std::nullopt};
  }
  return {};
}

}  // namespace quorvane::discover
