#include "deploy/gitea_deployer_internal.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/file.h"
#include "base/strings.h"
#include "deploy/material.h"
#include "deploy/service_deployer_internal.h"
#include "httpc/client.h"
#include "i18n/message.h"

namespace quorvane::deploy {
namespace {

constexpr std::size_t kMaxINILine = 4u << 20;
constexpr std::string_view kBackupSuffix = ".before-quorvane";
// The order in which missing keys are added to [server].
constexpr std::array<std::string_view, 7> kINIKeyOrder = {"PROTOCOL",  "HTTP_PORT", "REDIRECT_OTHER_PORT",
                                                          "PORT_TO_REDIRECT", "ROOT_URL", "CERT_FILE", "KEY_FILE"};

struct giteaOptions {
  std::string app_ini, cert_path, key_path, cert_ref, key_ref;
  bool enable_https = false;
  std::string https_port, root_url, compose_file, compose_service, restart_command, check_port;
};

quorvane::Result<giteaOptions> ParseGiteaOptions(const Options& options) {
  giteaOptions out;
  for (auto [key, field] : {std::pair{"app_ini", &out.app_ini}, std::pair{"cert_path", &out.cert_path},
                            std::pair{"key_path", &out.key_path}}) {
    *field = textValue(options, key);
    if (field->empty()) return i18n::E("err.deploy.required", "gitea", key);
  }
  out.cert_ref = textValue(options, "cert_ref");
  if (out.cert_ref.empty()) out.cert_ref = out.cert_path;
  out.key_ref = textValue(options, "key_ref");
  if (out.key_ref.empty()) out.key_ref = out.key_path;
  out.enable_https = isYes(options, "enable_https");
  out.https_port = textValue(options, "https_port");
  out.root_url = textValue(options, "root_url");
  out.compose_file = textValue(options, "compose_file");
  out.compose_service = textValue(options, "compose_service");
  out.restart_command = textValue(options, "restart_command");
  out.check_port = textValue(options, "check_port");
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string Unquote(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '`')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '`')) v.remove_suffix(1);
  return std::string(v);
}

// The section a trimmed line opens, lower case; nullopt for other lines.
std::optional<std::string> SectionOf(std::string_view trimmed) {
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return std::nullopt;
  return base::ToLowerASCII(base::TrimSpace(trimmed.substr(1, trimmed.size() - 2)));
}

std::size_t Indent(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') n++;
  return n;
}

bool SkippedComposeLine(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  return t.empty() || t.starts_with("#");
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The host of a URL ("scheme://[user@]host[:port]/..."), or empty.
std::string URLHost(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "";
  std::string_view rest = url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? "" : std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

// What a file held before the deployment, for putting it back.
struct previousFile {
  std::filesystem::path path;
  std::optional<std::string> content;  // read
  bool missing = false;                // did not exist
};

previousFile Remember(const std::filesystem::path& path) {
  previousFile p{.path = path, .content = std::nullopt, .missing = false};
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    p.missing = true;
    return p;
  }
  if (auto data = base::ReadFile(path)) p.content = std::move(*data);
  return p;
}

void putBack(const previousFile& p) {
  if (p.missing) {
    std::error_code ec;
    std::filesystem::remove(p.path, ec);
  } else if (p.content) {
    (void)writeFileAtomic(p.path, *p.content);
  }
}

quorvane::Result<void> waitHTTPS(const base::Context& ctx, std::string_view port, const GiteaTiming& timing) {
  auto [limited, cancel] = base::WithTimeout(ctx, timing.Wait);
  Error last("no attempt made");
  while (!limited.Done()) {
    httpc::Request req;
    req.URL = "https://127.0.0.1:" + std::string(port) + "/";
    req.Timeout = timing.Request;
    req.InsecureSkipVerify = true;  // only whether HTTPS answers counts here
    req.MaxResponseBytes = 1;
    req.WhenTooLarge = httpc::OverLimit::Truncate;
    req.MaxRedirects = 0;
    auto res = httpc::Do(limited, req);
    if (res && res->Status < 500) return Ok();
    last = res ? Error("HTTP " + std::to_string(res->Status)) : res.error();
    limited.WaitFor(timing.Pause);
  }
  cancel();
  if (auto err = ctx.Err()) return *err;
  return i18n::Wrap(last, "err.deploy.gitea_no_https", std::string(port));
}

}  // namespace

std::string iniValue(std::string_view text, std::string_view section, std::string_view key) {
  std::string current;
  const std::string want = base::ToLowerASCII(section);
  for (std::string_view line : SplitLines(text)) {
    std::string_view t = base::TrimSpace(line);
    if (auto s = SectionOf(t)) {
      current = *s;
      continue;
    }
    if (current != want) continue;
    auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::EqualFoldASCII(base::TrimSpace(t.substr(0, eq)), key)) return Unquote(base::TrimSpace(t.substr(eq + 1)));
  }
  return "";
}

iniEdit setINIKeys(std::string_view text, std::string_view section,
                   const std::vector<std::pair<std::string, std::string>>& changes) {
  if (changes.empty()) return {.text = std::string(text), .changed = false};
  std::vector<std::string_view> raw = SplitLines(text);
  if (!raw.empty() && raw.back().empty()) raw.pop_back();  // the final line feed
  std::vector<std::string> lines;
  for (std::string_view l : raw) {
    while (l.ends_with('\r')) l.remove_suffix(1);
    lines.emplace_back(l);
  }
  const std::string want = base::ToLowerASCII(section);
  std::string current;
  std::optional<std::size_t> header;
  std::vector<std::string> seen;
  bool changed = false;
  for (std::size_t i = 0; i < lines.size(); i++) {
    std::string_view t = base::TrimSpace(lines[i]);
    if (auto s = SectionOf(t)) {
      current = *s;
      if (current == want) header = i;
      continue;
    }
    if (current != want || t.empty() || t.starts_with(";") || t.starts_with("#")) continue;
    auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view left = base::TrimSpace(t.substr(0, eq));
    const std::string key = base::ToUpperASCII(left);
    auto change = std::find_if(changes.begin(), changes.end(), [&](const auto& c) { return c.first == key; });
    if (change == changes.end() || std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    if (Unquote(base::TrimSpace(t.substr(eq + 1))) == change->second) continue;
    lines[i] = std::string(left) + " = " + change->second;
    changed = true;
  }
  std::vector<std::string> added;
  for (std::string_view key : kINIKeyOrder) {
    auto change = std::find_if(changes.begin(), changes.end(), [&](const auto& c) { return c.first == key; });
    if (change == changes.end() || std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    added.push_back(std::string(key) + " = " + change->second);
  }
  if (!changed && added.empty()) return {.text = std::string(text), .changed = false};
  if (header) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*header + 1), added.begin(), added.end());
  } else if (!added.empty()) {
    lines.emplace_back("");
    lines.emplace_back("[server]");
    lines.insert(lines.end(), added.begin(), added.end());
  }
  return {.text = JoinLines(lines), .changed = true};
}

quorvane::Result<iniEdit> ensureComposePort(std::string_view compose, std::string_view service,
                                            std::string_view mapping) {
  std::string_view body = compose;
  while (body.ends_with('\n')) body.remove_suffix(1);
  std::vector<std::string> lines;
  for (std::string_view l : SplitLines(body)) lines.emplace_back(l);
  const std::string port(mapping.substr(0, mapping.find(':')));

  std::optional<std::size_t> svc;
  bool in_services = false;
  for (std::size_t i = 0; i < lines.size() && !svc; i++) {
    if (SkippedComposeLine(lines[i])) continue;
    std::string_view t = base::TrimSpace(lines[i]);
    if (Indent(lines[i]) == 0) {
      in_services = t == "services:";
    } else if (in_services && t == std::string(service) + ":") {
      svc = i;
    }
  }
  if (!svc) return i18n::E("err.deploy.compose_service_missing", base::Quote(service));
  const std::size_t svc_indent = Indent(lines[*svc]);
  std::size_t end = lines.size();
  for (std::size_t i = *svc + 1; i < lines.size(); i++) {
    if (!SkippedComposeLine(lines[i]) && Indent(lines[i]) <= svc_indent) {
      end = i;
      break;
    }
  }
  const std::string quoted = "\"" + std::string(mapping) + "\"";
  for (std::size_t i = *svc + 1; i < end; i++) {
    if (SkippedComposeLine(lines[i]) || base::TrimSpace(lines[i]) != "ports:") continue;
    const std::size_t ports_indent = Indent(lines[i]);
    std::optional<std::size_t> last_item;
    for (std::size_t j = i + 1; j < lines.size(); j++) {
      if (SkippedComposeLine(lines[j])) continue;
      std::string_view t = base::TrimSpace(lines[j]);
      if (Indent(lines[j]) <= ports_indent || !t.starts_with("-")) break;
      last_item = j;
      std::string_view item = base::TrimSpace(t.substr(1));
      while (!item.empty() && (item.front() == '"' || item.front() == '\'')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == '"' || item.back() == '\'')) item.remove_suffix(1);
      if (item == mapping || item.starts_with(port + ":") || item.find(":" + port + ":") != std::string_view::npos) {
        return iniEdit{.text = std::string(compose), .changed = false};
      }
    }
    const std::size_t at = last_item ? *last_item + 1 : i + 1;
    const std::string indent(last_item ? Indent(lines[*last_item]) : ports_indent + 2, ' ');
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), indent + "- " + quoted);
    return iniEdit{.text = JoinLines(lines), .changed = true};
  }
  const std::string indent(svc_indent + 2, ' ');
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*svc + 1),
               {indent + "ports:", indent + "  - " + quoted});
  return iniEdit{.text = JoinLines(lines), .changed = true};
}

quorvane::Result<void> giteaHTTPSReady(std::string_view port, std::string_view app_ini, std::string_view root_url,
                                       const Bundle& bundle) {
  if (port == "80") return i18n::E("err.deploy.gitea_port80");
  std::string name = URLHost(root_url.empty() ? iniValue(app_ini, "server", "ROOT_URL") : std::string(root_url));
  if (name.empty()) name = iniValue(app_ini, "server", "DOMAIN");
  if (name.empty()) return Ok();
  auto certs = parseCertificates(firstCertificatePEM(bundle.CertificatePEM));
  if (!certs || certs->empty()) return Ok();
  X509& leaf = *certs->front();
  if (X509_check_host(&leaf, name.data(), name.size(), 0, nullptr) == 1) return Ok();
  return i18n::E("err.deploy.gitea_name", base::Join(certDNSNames(leaf), ", "), name);
}

quorvane::Result<void> GiteaDeployer::Validate(const Options& options) const {
  QV_RETURN_IF_ERROR(ParseGiteaOptions(options));
  return Ok();
}

quorvane::Result<Result> GiteaDeployer::Deploy(const base::Context& ctx, const Bundle& bundle,
                                               const Options& options) const {
  QV_ASSIGN_OR_RETURN(giteaOptions opts, ParseGiteaOptions(options));
  auto read = base::ReadFile(opts.app_ini);
  if (!read) return i18n::Wrap(read.error(), "err.deploy.gitea_read_config");
  const std::string original = std::move(*read);
  // A line the reader would cut must not come back shortened.
  for (std::string_view line : SplitLines(original)) {
    if (line.size() > kMaxINILine) {
      return i18n::Wrap(i18n::E("err.deploy.gitea_long_line", std::to_string(kMaxINILine)),
                        "err.deploy.gitea_read_config");
    }
  }
  std::string port = iniValue(original, "server", "HTTP_PORT");
  if (port.empty()) port = "3000";
  const bool on_https = base::EqualFoldASCII(iniValue(original, "server", "PROTOCOL"), "https");
  const bool do_switch = opts.enable_https && !on_https;

  std::vector<std::pair<std::string, std::string>> changes;
  std::string https_port = port;
  bool moved = false;
  if (do_switch) {
    if (!opts.https_port.empty() && opts.https_port != port) {
      changes.emplace_back("HTTP_PORT", opts.https_port);
      changes.emplace_back("REDIRECT_OTHER_PORT", "true");
      changes.emplace_back("PORT_TO_REDIRECT", port);
      https_port = opts.https_port;
      moved = true;
    }
    QV_RETURN_IF_ERROR(giteaHTTPSReady(https_port, original, opts.root_url, bundle));
    changes.emplace_back("PROTOCOL", "https");
  }
  if (do_switch || on_https) {
    changes.emplace_back("CERT_FILE", opts.cert_ref);
    changes.emplace_back("KEY_FILE", opts.key_ref);
  }
  if (!opts.root_url.empty()) changes.emplace_back("ROOT_URL", opts.root_url);
  const iniEdit ini = setINIKeys(original, "server", changes);

  std::string restart_command = opts.restart_command;
  std::optional<std::string> compose_original;
  iniEdit compose;
  if (moved && !opts.compose_file.empty()) {
    if (opts.compose_service.empty()) return i18n::E("err.deploy.gitea_compose_service");
    auto text = base::ReadFile(opts.compose_file);
    if (!text) return i18n::Wrap(text.error(), "err.deploy.read_compose");
    compose_original = std::move(*text);
    auto edited = ensureComposePort(*compose_original, opts.compose_service, https_port + ":" + https_port);
    if (!edited) return i18n::Wrap(edited.error(), "err.deploy.compose_file", opts.compose_file);
    compose = std::move(*edited);
    restart_command = "docker compose -f " + ShellQuote(opts.compose_file) + " up -d " + ShellQuote(opts.compose_service);
  }

  const previousFile old_cert = Remember(opts.cert_path), old_key = Remember(opts.key_path);
  const std::filesystem::path app_ini = opts.app_ini, backup = opts.app_ini + std::string(kBackupSuffix);
  bool restored = false;
  auto restore = [&] {
    if (restored) return;
    restored = true;
    (void)writeFileAtomic(app_ini, original);
    chownLike(app_ini, backup);
    if (compose.changed) (void)writeFileAtomic(opts.compose_file, *compose_original);
    putBack(old_cert);
    putBack(old_key);
  };

  QV_RETURN_IF_ERROR(writeServiceFile(opts.cert_path, fullchainPEM(bundle.CertificatePEM, bundle.IssuerPEM), 0644));
  if (auto w = writeServiceKey(opts.key_path, bundle.PrivateKeyPEM.View()); !w) {
    restore();
    return w.error();
  }
  chownLike(opts.cert_path, app_ini);
  chownLike(opts.key_path, app_ini);
  if (ini.changed) {
    std::error_code ec;
    if (!std::filesystem::exists(backup, ec) && writeFileAtomic(backup, original)) chownLike(backup, app_ini);
    if (auto w = writeFileAtomic(app_ini, ini.text); !w) {
      restore();
      return i18n::Wrap(w.error(), "err.deploy.gitea_write_config");
    }
    chownLike(app_ini, backup);
  }
  if (compose.changed) {
    const std::filesystem::path compose_backup = opts.compose_file + std::string(kBackupSuffix);
    std::error_code ec;
    if (!std::filesystem::exists(compose_backup, ec)) (void)writeFileAtomic(compose_backup, *compose_original);
    if (auto w = writeFileAtomic(opts.compose_file, compose.text); !w) {
      restore();
      return i18n::Wrap(w.error(), "err.deploy.write_compose");
    }
  }

  std::string message = "Gitea certificate for " + bundle.Domain + " written";
  if (do_switch) message += "; app.ini switched to HTTPS (copy of the previous one: app.ini.before-quorvane)";
  if (moved) message += "; HTTPS on port " + https_port + ", port " + port + " redirects there";
  if (compose.changed) message += "; port " + https_port + " published in " + opts.compose_file;
  if (restart_command.empty() || restart_command == "none") return Result{.Message = message};

  quorvane::Result<void> up = runReload(ctx, "gitea", options, restart_command, bundle.Domain);
  if (up && do_switch) up = waitHTTPS(ctx, opts.check_port.empty() ? https_port : opts.check_port, timing_);
  if (!up) {
    restore();
    Error cause = up.error();
    if (auto again = runReload(ctx, "gitea", options, restart_command, bundle.Domain); !again) {
      cause = i18n::Wrap(cause, "err.deploy.gitea_restore_failed", again.error());
    }
    return i18n::Wrap(cause, "err.deploy.gitea_not_up");
  }
  message += do_switch ? "; restarted, HTTPS answers" : "; restarted";
  return Result{.Message = message};
}

}  // namespace quorvane::deploy
