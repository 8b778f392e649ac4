// Renewal tools already at work on the host: certbot, acme.sh, cron lines,
// systemd timers and ACME containers on Unix hosts, win-acme, Certify and
// Posh-ACME on Windows. An application whose certificate one of them
// renews is marked, so that nobody takes it over with two tools writing
// the same files.


#include <re2/re2.h>

#include <chrono>
#include <climits>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/host_fs.h"
#include "discover/renewal_internal.h"
#include "discover/scan_internal.h"
#include "i18n/casefold.h"

namespace quorvane::discover {
namespace {

constexpr auto kRecentlyReplaced = std::chrono::seconds(6480000);
constexpr std::size_t kMaxHostMatches = 200;
constexpr std::size_t kShownLine = 160;

const RE2& ToolPattern() {
  static const RE2 re(R"((?i)\b(certbot|acme\.sh|lego|dehydrated|getssl|step\s+ca\s+renew|letsencrypt|simp_le|uacme|win-acme|wacs)\b)");
  return re;
}
const RE2& PathPattern() {
  static const RE2 re(R"((/[A-Za-z0-9._@%+=:,~/-]+\.(?:pem|crt|cer|key|p12|pfx|jks)))");
  return re;
}
const RE2& IssuerPattern() {
  static const RE2 re(
      R"((?i)let's encrypt|letsencrypt|\b(R3|R1[0-4]|E[1-9]|YR[0-9]|YE[0-9])\b|zerossl|buypass|google trust services|\bWR[0-9]\b|\bWE[0-9]\b|ssl\.com.*acme)");
  return re;
}
const RE2& ImagePattern() {
  static const RE2 re(
      R"((?i)certbot|acme\.sh|acme-companion|letsencrypt|lego|swag|certs-dumper|traefik-certs|dnsrobocert|cert-manager|caddy)");
  return re;
}
const RE2& RenewalHostPattern() {
  static const RE2 re(R"((?i)\b(?:\*\.)?(?:[a-z0-9-]+\.)+[a-z]{2,24}\b)");
  return re;
}

// Every match of re in text (its first group when it has one, else the
// whole match), at most limit.
std::vector<std::string> RenewalMatches(std::string_view text, const RE2& re, std::size_t limit = SIZE_MAX) {
  std::vector<std::string> out;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m;
  std::size_t pos = 0;
  while (out.size() < limit && pos <= in.size() &&
         re.Match(in, pos, in.size(), RE2::UNANCHORED, &m, 1)) {
    out.emplace_back(m.data(), m.size());
    const std::size_t end = static_cast<std::size_t>(m.data() - in.data()) + m.size();
    pos = m.empty() ? end + 1 : end;
  }
  return out;
}

// The first group of the leftmost match, or nullopt.
std::optional<std::string> FirstRenewalMatch(std::string_view text, const RE2& re) {
  std::string group;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &group)) return std::nullopt;
  return group;
}

std::string RenewalFileName(std::string_view path) {
  const auto at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// key = value lines: (key, value) trimmed, for lines that hold "=".
template <class Fn>
void EachRenewalSetting(std::string_view text, Fn fn) {
  for (std::string_view line : base::Split(text, "\n")) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    fn(base::TrimSpace(line.substr(0, eq)), base::TrimSpace(line.substr(eq + 1)));
  }
}

bool MatchesPathEntry(std::string_view candidate, std::string_view entry) {
  if (candidate == entry) return true;
  return entry.ends_with('/') && candidate.starts_with(entry);
}

bool BelowRenewalDir(std::string_view candidate, std::string_view dir) {
  std::string d(dir);
  if (d.ends_with('/')) d.pop_back();
  d += '/';
  return candidate.starts_with(d);
}

}  // namespace

namespace {

// The host path (below the root) that path leads to with every link
// resolved, absolute link targets read below the root as well; nullopt
// when a part is missing or the links loop.
std::optional<std::string> ResolveInRoot(const env& e, std::string_view path) {
  constexpr int kMaxLinks = 40;
  std::vector<std::string> todo;
  for (auto el : base::Split(path, "/")) {
    if (!el.empty()) todo.emplace_back(el);
  }
  std::reverse(todo.begin(), todo.end());
  std::vector<std::string> done;
  int links = 0;
  auto joined = [&] {
    std::string p;
    for (const auto& d : done) p += "/" + d;
    return p.empty() ? std::string("/") : p;
  };
  while (!todo.empty()) {
    std::string el = std::move(todo.back());
    todo.pop_back();
    if (el == ".") continue;
    if (el == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(el);
    auto st = statHost(e.abs(joined()), false);
    if (!st) return std::nullopt;
    if (!st->link) continue;
    if (++links > kMaxLinks) return std::nullopt;
    auto read = readHostLink(e.abs(joined()));
    if (!read) return std::nullopt;
    const std::string target = std::move(*read);
    done.pop_back();
    if (target.starts_with('/')) done.clear();
    std::vector<std::string> more;
    for (auto t : base::Split(target, "/")) {
      if (!t.empty()) more.emplace_back(t);
    }
    for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
  }
  return joined();
}

}  // namespace

std::pair<base::Time, bool> env::mtime(std::string_view path) const {
  // Windows paths carry no links of the root's own to resolve.
  auto real = windows() ? std::optional<std::string>(path) : ResolveInRoot(*this, path);
  auto st = real ? statHost(abs(*real), true) : std::nullopt;
  if (!st) return {base::Time{}, false};
  return {st->mtime, true};
}

// Links with absolute targets are read below the root, as the host itself
// would read them.
std::string env::realPath(std::string_view path) const {
  if (path.empty() || !path.starts_with('/')) return {};
  auto real = ResolveInRoot(*this, path);
  if (!real || abs(*real) == abs(path)) return {};
  return *real;
}

renewalSource certbotRenewal(std::string_view path, std::string_view text) {
  std::string lineage = RenewalFileName(path);
  if (lineage.ends_with(".conf")) lineage.resize(lineage.size() - 5);
  renewalSource s{.by = "certbot",
                  .detail = std::string(path),
                  .paths = {"/etc/letsencrypt/live/" + lineage + "/", "/etc/letsencrypt/archive/" + lineage + "/"},
                  .dirs = {},
                  .names = {lineage}};
  EachRenewalSetting(text, [&](std::string_view key, std::string_view value) {
    if (key == "cert" || key == "privkey" || key == "chain" || key == "fullchain") {
      s.paths.emplace_back(value);
    } else if (key.ends_with("hook")) {
      for (auto& p : RenewalMatches(value, PathPattern())) s.paths.push_back(std::move(p));
    }
  });
  return s;
}

std::vector<renewalSource> certbotSources(env& e) {
  std::vector<renewalSource> out;
  for (const auto& f : e.glob("/etc/letsencrypt/renewal/*.conf")) {
    if (auto text = e.read(f)) out.push_back(certbotRenewal(f, *text));
  }
  for (const auto& f : e.glob("/etc/letsencrypt/renewal-hooks/deploy/*")) {
    auto text = e.read(f);
    if (!text) continue;
    auto paths = RenewalMatches(*text, PathPattern());
    if (paths.empty()) continue;
    out.push_back(renewalSource{.by = "certbot", .detail = f, .paths = std::move(paths), .dirs = {}, .names = {}});
  }
  return out;
}

std::optional<renewalSource> acmeShConf(std::string_view path, std::string_view text) {
  if (path.ends_with(".csr.conf")) return std::nullopt;
  const auto at = path.rfind('/');
  const std::string folder(path.substr(0, at == std::string_view::npos ? 0 : at));
  renewalSource s{.by = "acme.sh", .detail = std::string(path), .paths = {folder + "/"}, .dirs = {}, .names = {}};
  EachRenewalSetting(text, [&](std::string_view key, std::string_view value) {
    while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
    if (key == "Le_Domain") {
      s.names.emplace_back(value);
    } else if (!value.empty() && (key == "Le_RealCertPath" || key == "Le_RealKeyPath" ||
                                  key == "Le_RealCACertPath" || key == "Le_RealFullChainPath")) {
      s.paths.emplace_back(value);
    }
  });
  return s;
}

std::vector<renewalSource> acmeShSources(env& e) {
  std::vector<std::string> homes = {"/root/.acme.sh", "/etc/acme.sh"};
  for (auto& h : e.glob("/home/*/.acme.sh")) homes.push_back(std::move(h));
  std::vector<renewalSource> out;
  for (const auto& home : homes) {
    for (const auto& f : e.glob(home + "/*/*.conf")) {
      if (f.ends_with(".csr.conf")) continue;
      auto text = e.read(f);
      if (!text) continue;
      if (auto s = acmeShConf(f, *text)) out.push_back(std::move(*s));
    }
  }
  return out;
}

std::vector<renewalSource> cronFile(std::string_view path, std::string_view text) {
  std::vector<renewalSource> out;
  for (std::string_view raw : base::Split(text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    const auto tool = FirstRenewalMatch(line, ToolPattern());
    auto paths = RenewalMatches(line, PathPattern());
    if (!tool && paths.empty()) continue;
    std::string shown(line.substr(0, kShownLine));
    if (line.size() > kShownLine) shown += "\u2026";
    renewalSource s{.by = "cron", .detail = std::string(path) + ": " + shown, .paths = std::move(paths), .dirs = {},
                    .names = {}};
    if (tool) {
      const auto words = base::Fields(*tool);
      s.by = base::ToLowerASCII(words.empty() ? std::string_view(*tool) : words.front());
      s.detail = "cron " + s.detail;
      if (s.by == "acme.sh") {
        s.dirs = {"/root/.acme.sh"};
      } else if (s.by == "certbot" || s.by == "letsencrypt") {
        s.by = "certbot";
        s.dirs = {"/etc/letsencrypt"};
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<renewalSource> cronSources(env& e) {
  std::vector<std::string> files = {"/etc/crontab"};
  for (const char* pattern : {"/etc/cron.d/*", "/var/spool/cron/crontabs/*", "/var/spool/cron/*", "/etc/cron.daily/*",
                              "/etc/cron.weekly/*"}) {
    for (auto& f : e.glob(pattern)) files.push_back(std::move(f));
  }
  std::vector<renewalSource> out;
  for (const auto& f : files) {
    auto text = e.read(f);
    if (!text) continue;
    for (auto& s : cronFile(f, *text)) out.push_back(std::move(s));
  }
  return out;
}

std::vector<renewalSource> timerSources(env& e) {
  std::vector<renewalSource> out;
  for (const char* pattern :
       {"/etc/systemd/system/*.timer", "/lib/systemd/system/*.timer", "/usr/lib/systemd/system/*.timer"}) {
    for (const auto& f : e.glob(pattern)) {
      const std::string name = RenewalFileName(f);
      const auto tool = FirstRenewalMatch(name, ToolPattern());
      // The link is what enables a timer, wherever it leads.
      const std::string wants = e.abs("/etc/systemd/system/timers.target.wants/" + name);
      if (!tool || !statHost(wants, false)) continue;
      std::string by = base::ToLowerASCII(*tool);
      if (by.find("certbot") != std::string::npos || by.find("letsencrypt") != std::string::npos) by = "certbot";
      out.push_back(renewalSource{
          .by = std::move(by), .detail = "systemd " + name, .paths = {}, .dirs = {"/etc/letsencrypt"}, .names = {}});
    }
  }
  return out;
}

std::vector<renewalSource> containerSources(const base::Context& ctx, env& e) {
  RunOutput ids = e.run(ctx, "docker", {"ps", "-q"});
  if (ids.Err) return {};
  std::vector<std::string> args = {"inspect"};
  for (auto id : base::Fields(ids.Output)) args.emplace_back(id);
  if (args.size() == 1) return {};
  RunOutput got = e.run(ctx, "docker", args);
  if (got.Err) return {};
  auto list = parseInspect(got.Output);
  if (!list) return {};
  std::vector<renewalSource> out;
  for (const auto& c : *list) {
    if (!RE2::PartialMatch(c.Config.Image, ImagePattern())) continue;
    renewalSource s{.by = "container", .detail = c.name() + " (" + c.Config.Image + ")", .paths = {}, .dirs = {},
                    .names = {}};
    for (const auto& m : c.Mounts) {
      if (m.RW && !m.Source.empty() && m.Source != "/var/run/docker.sock") s.dirs.push_back(m.Source);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> jsonHosts(std::string_view text) {
  std::vector<std::string> out;
  for (auto& h : RenewalMatches(text, RenewalHostPattern(), kMaxHostMatches)) {
    if (!base::ToLowerASCII(h).ends_with(".json")) out.push_back(std::move(h));
  }
  return out;
}

std::vector<std::string> dirHosts(env& e, std::string_view folder) {
  std::vector<std::string> names;
  for (const auto& f : e.files(folder)) {
    std::string p = f;
    for (char& c : p) {
      if (c == '\\') c = '/';
    }
    for (std::string_view el : base::Split(p, "/")) {
      std::string name(el);
      for (char& c : name) {
        if (c == '!') c = '*';
      }
      // A word boundary cannot stand before the "*" of a wildcard name, so its rest is matched.
      std::string_view bare(name);
      if (bare.starts_with("*.")) bare.remove_prefix(2);
      re2::StringPiece m;
      re2::StringPiece in(bare.data(), bare.size());
      if (!bare.empty() && RenewalHostPattern().Match(in, 0, in.size(), RE2::UNANCHORED, &m, 1) && m.data() == in.data() &&
          m.size() == in.size()) {
        names.push_back(std::move(name));
      }
    }
  }
  return uniq(names);
}

std::vector<renewalSource> windowsRenewal(env& e) {
  std::vector<renewalSource> out;
  for (const auto& f : e.glob("C:\\ProgramData\\win-acme\\*\\*.renewal.json")) {
    auto text = e.read(f);
    if (!text) continue;
    out.push_back(renewalSource{.by = "win-acme", .detail = f, .paths = {}, .dirs = {}, .names = jsonHosts(*text)});
  }
  constexpr std::string_view kCertify = "C:\\ProgramData\\certify";
  if (e.exists(kCertify)) {
    renewalSource s{.by = "certify", .detail = std::string(kCertify), .paths = {}, .dirs = {}, .names = {}};
    if (auto db = e.read(std::string(kCertify) + "\\manageditems.db")) {
      s.names = RenewalMatches(*db, RenewalHostPattern(), kMaxHostMatches);
    }
    out.push_back(std::move(s));
  }
  for (const auto& d : e.glob("C:\\Users\\*\\AppData\\Local\\Posh-ACME")) {
    if (!e.isDir(d)) continue;
    out.push_back(renewalSource{.by = "posh-acme", .detail = d, .paths = {}, .dirs = {}, .names = dirHosts(e, d)});
  }
  return out;
}

std::vector<renewalSource> renewalSources(const base::Context& ctx, env& e) {
  if (e.windows()) return windowsRenewal(e);
  std::vector<renewalSource> out;
  for (auto list : {certbotSources(e), acmeShSources(e), cronSources(e), timerSources(e), containerSources(ctx, e)}) {
    for (auto& s : list) out.push_back(std::move(s));
  }
  return out;
}

bool acmeIssued(const Cert& cert) { return !cert.SelfSigned && RE2::PartialMatch(cert.Issuer, IssuerPattern()); }

const renewalSource* matchRenewal(env& e, const App& app, const std::vector<renewalSource>& sources) {
  std::vector<std::string> candidates;
  for (const auto& c : {app.CertFile, app.KeyFile, e.realPath(app.CertFile)}) {
    if (!c.empty()) candidates.push_back(c);
  }
  for (const auto& s : sources) {
    for (const auto& c : candidates) {
      for (const auto& p : s.paths) {
        if (MatchesPathEntry(c, p)) return &s;
      }
      for (const auto& d : s.dirs) {
        if (BelowRenewalDir(c, d)) return &s;
      }
    }
  }
  if (!app.Cert) return nullptr;
  for (const auto& s : sources) {
    for (const auto& n : s.names) {
      if (i18n::EqualFold(n, app.Cert->Subject)) return &s;
      for (const auto& d : app.Cert->DNSNames) {
        if (i18n::EqualFold(n, d)) return &s;
      }
    }
  }
  return nullptr;
}

void detectRenewal(const base::Context& ctx, env& e, std::vector<App>& apps) {
  const std::vector<renewalSource> sources = renewalSources(ctx, e);
  const auto now = base::RealClock::Get().Now();
  for (auto& app : apps) {
    if (!app.TLS || !app.Managed.empty()) continue;
    if (const renewalSource* s = matchRenewal(e, app, sources)) {
      app.RenewedBy = s->by;
      app.RenewalDetail = s->detail;
      continue;
    }
    if (!app.Cert || !acmeIssued(*app.Cert) || app.CertFile.empty()) continue;
    auto [changed, ok] = e.mtime(app.CertFile);
    if (!ok || now - changed >= kRecentlyReplaced) continue;
    app.RenewedBy = "unknown";
    app.RenewalDetail = app.Cert->Issuer;
  }
}

}  // namespace quorvane::discover
