// Apache HTTP Server: the main configuration files of the installations,
// read with their includes, variables and server root, and one application
// per virtual host.

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "deploy/shell.h"
#include "discover/apache_internal.h"
#include "discover/containers_internal.h"
#include "discover/nginx_internal.h"
#include "discover/scan_internal.h"
#include "discover/text.h"
#include "i18n/casefold.h"

namespace quorvane::discover {
namespace {

// Bytes all variable values of one parser may hold, and bytes all expanded
// lines of one parser may add; past them a definition is not recorded and a
// line is handled as written, so a chain of definitions that doubles at
// every step stays small.
constexpr std::size_t kMaxDefineBytes = 4 * kMaxReadBytes;
constexpr std::size_t kMaxExpandBytes = 16 * kMaxReadBytes;

const std::pair<std::string_view, std::string_view> kApacheUnixCandidates[] = {
    {"/etc/apache2/apache2.conf", "/etc/apache2"},
    {"/etc/httpd/conf/httpd.conf", "/etc/httpd"},
    {"/usr/local/etc/apache24/httpd.conf", "/usr/local"},
    {"/usr/local/apache2/conf/httpd.conf", "/usr/local/apache2"},
    {"/opt/homebrew/etc/httpd/httpd.conf", "/opt/homebrew"},
};
const std::pair<std::string_view, std::string_view> kApacheWindowsCandidates[] = {
    {"C:\\Apache24\\conf\\httpd.conf", "C:\\Apache24"},
    {"C:\\xampp\\apache\\conf\\httpd.conf", "C:\\xampp\\apache"},
    {"C:\\Program Files\\Apache Software Foundation\\Apache2.4\\conf\\httpd.conf",
     "C:\\Program Files\\Apache Software Foundation\\Apache2.4"},
};

}  // namespace

void forEachApacheLine(std::string_view text, const std::function<void(std::string_view)>& fn) {
  std::string pending;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view raw = text.substr(at, end - at);
    at = end + 1;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (raw.ends_with('\\')) {
      pending.append(raw.substr(0, raw.size() - 1));
      pending += ' ';
      continue;
    }
    std::string_view logical;
    if (pending.empty()) {
      logical = base::TrimSpace(raw);
    } else {
      pending.append(raw);
      logical = base::TrimSpace(pending);
    }
    if (!logical.empty() && !logical.starts_with('#')) fn(logical);
    pending.clear();
  }
}

std::vector<std::string> apacheLines(std::string_view text) {
  std::vector<std::string> out;
  forEachApacheLine(text, [&](std::string_view l) { out.emplace_back(l); });
  return out;
}

App apacheVhost::app(env& e, std::string_view server_root, std::string_view reload) const {
  App a;
  a.Kind = "apache";
  a.Source = file;
  a.Hosts = names;
  a.Listen = listen;
  if (!names.empty()) a.Name = names[0];
  a.TLS = tls || !cert.empty();
  if (!a.TLS) return a;
  a.CertFile = e.join(server_root, cert);
  a.KeyFile = e.join(server_root, key);
  if (a.CertFile.empty()) return a;
  if (e.windows()) {
    Suggestion s{.Type = "service"};
    s.Config["cert_path"] = a.CertFile;
    if (!a.KeyFile.empty()) s.Config["key_path"] = a.KeyFile;
    if (!reload.empty()) s.Config["reload_command"] = std::string(reload);
    a.Suggest = std::move(s);
  } else if (!a.KeyFile.empty()) {
    a.Suggest = Suggestion{.Type = "apache", .Config = {{"cert_path", a.CertFile}, {"key_path", a.KeyFile}}};
  }
  return a;
}

apacheParser::apacheParser(const base::Context& ctx, env& e, std::string server_root)
    : ctx_(ctx), env_(e), root_(std::move(server_root)) {}

void apacheParser::file(std::string_view path, int depth) {
  // A scan that ran out of time stops before the next file.
  if (ctx_.Done()) return;
  attempts_++;
  if (depth > kMaxIncludeDepth || attempts_ > kMaxFileReads) return;
  auto data = env_.read(path);
  if (!data) return;
  files_.emplace_back(path);
  text(*data, path, depth);
}

void apacheParser::text(std::string_view text, std::string_view path, int depth) {
  forEachApacheLine(text, [&](std::string_view l) { line(l, path, depth); });
}

std::string apacheParser::expand(std::string_view line) {
  // The most the line may grow to: a line is never built past it, so a
  // spent budget costs no more than reading the line.
  const std::size_t budget = kMaxExpandBytes - expanded_;
  const std::size_t limit = std::min(kMaxReadBytes, line.size() + budget);
  std::string out;
  std::size_t at = 0;
  while (true) {
    const auto open = line.find("${", at);
    const auto close = open == std::string_view::npos ? open : line.find('}', open + 2);
    if (close == std::string_view::npos) break;
    auto it = vars_.find(std::string(line.substr(open + 2, close - open - 2)));
    const std::string_view piece =
        it != vars_.end() ? std::string_view(it->second) : line.substr(open, close + 1 - open);
    if (out.size() + (open - at) + piece.size() > limit) return std::string(line);
    out.append(line.substr(at, open - at));
    out.append(piece);
    at = close + 1;
  }
  if (out.size() + (line.size() - at) > limit) return std::string(line);
  out.append(line.substr(at));
  if (out.size() > line.size()) expanded_ += out.size() - line.size();
  return out;
}

void apacheParser::line(std::string_view raw, std::string_view path, int depth) {
  std::string expanded;
  if (raw.find("${") != std::string_view::npos && !vars_.empty()) {
    expanded = expand(raw);
    raw = expanded;
  }
  if (raw.starts_with("</")) {
    if (!open_) return;
    if (nest_ > 0) {
      nest_--;
    } else {
      vhosts_.push_back(std::move(*open_));
      open_.reset();
    }
    return;
  }
  if (raw.starts_with('<')) {
    std::string_view inner = raw.substr(1);
    if (inner.ends_with('>')) inner.remove_suffix(1);
    auto args = splitArgs(inner);
    if (args.empty()) return;
    if (open_) {
      nest_++;
      return;
    }
    if (!base::EqualFoldASCII(args[0], "VirtualHost")) return;
    open_ = apacheVhost{.file = std::string(path)};
    for (std::size_t i = 1; i < args.size(); i++) open_->listen.push_back(listenPort(args[i]));
    nest_ = 0;
    return;
  }
  auto args = splitArgs(raw);
  if (args.empty()) return;
  const std::string d = base::ToLowerASCII(args[0]);
  const std::string first = args.size() > 1 ? args[1] : std::string();
  if (d == "define") {
    if (args.size() < 3) return;
    auto it = vars_.find(args[1]);
    const std::size_t before = it == vars_.end() ? 0 : it->second.size();
    if (defined_ - before + args[2].size() + args[1].size() > kMaxDefineBytes) return;
    defined_ = defined_ - before + args[2].size() + (it == vars_.end() ? args[1].size() : 0);
    vars_[args[1]] = std::move(args[2]);
  } else if (d == "include" || d == "includeoptional") {
    // An empty target would name the whole host root.
    if (first.empty()) return;
    const std::string target = env_.join(root_, first);
    if (env_.isDir(target)) {
      for (const auto& f : env_.files(target)) file(f, depth + 1);
    } else {
      for (const auto& m : env_.glob(target)) {
        if (!env_.isDir(m)) file(m, depth + 1);
      }
    }
  } else if (d == "serverroot") {
    if (!open_ && !first.empty()) root_ = first;
  } else if (d == "servername") {
    std::string h = hostOnly(first);
    if (open_) {
      open_->names.insert(open_->names.begin(), std::move(h));
    } else if (!haveGlobal_) {
      global_ = std::move(h);
      haveGlobal_ = true;
    }
  } else if (!open_) {
    return;
  } else if (d == "serveralias") {
    for (std::size_t i = 1; i < args.size(); i++) open_->names.push_back(hostOnly(args[i]));
  } else if (d == "sslengine") {
    if (base::EqualFoldASCII(first, "on")) open_->tls = true;
  } else if (d == "sslcertificatefile") {
    if (open_->cert.empty()) open_->cert = first;
  } else if (d == "sslcertificatekeyfile") {
    if (open_->key.empty()) open_->key = first;
  }
}

scanResult scanApache(const base::Context& ctx, env& e) {
  std::vector<apacheRoot> candidates;
  std::map<std::string, std::string> services;
  if (e.windows()) {
    for (const auto& [conf, root] : kApacheWindowsCandidates) candidates.push_back({std::string(conf), std::string(root)});
    for (auto& m : e.glob("C:\\wamp64\\bin\\apache\\apache*\\conf\\httpd.conf")) {
      std::string root = e.dir(e.dir(m));
      candidates.push_back({std::move(m), std::move(root)});
    }
    for (const auto& svc : apacheServices(e)) {
      const std::string lower = i18n::ToLower(svc.root.conf);
      bool listed = false;
      for (const auto& c : candidates) listed = listed || i18n::ToLower(c.conf) == lower;
      if (!listed) candidates.push_back(svc.root);
      services[lower] = svc.svc;
    }
  } else {
    for (const auto& [conf, root] : kApacheUnixCandidates) candidates.push_back({std::string(conf), std::string(root)});
  }
  scanResult out;
  for (const auto& c : candidates) {
    if (ctx.Done()) break;
    if (!e.exists(c.conf)) continue;
    apacheParser p(ctx, e, c.serverRoot);
    p.file(c.conf, 0);
    std::string svc;
    if (auto it = services.find(i18n::ToLower(c.conf)); it != services.end()) svc = it->second;
    const std::string reload = restartService(svc);
    const std::string vendor = vendorManaged(c.conf);
    appTrust tr{.files = distinctFiles(p.filesRead()), .service = svc};
    if (p.vhosts().empty()) {
      App a{.Kind = "apache", .Source = c.conf};
      if (p.haveGlobal()) a.Hosts = {p.globalName()};
      out.apps.push_back({std::move(a), tr});
    }
    for (const auto& v : p.vhosts()) {
      if (out.apps.size() >= kMaxApps) break;
      App a = v.app(e, p.serverRoot(), reload);
      if (!vendor.empty()) {
        a.Managed = "vendor";
        a.ManagedBy = vendor;
      }
      out.apps.push_back({std::move(a), tr});
    }
  }
  return out;
}

}  // namespace quorvane::discover
