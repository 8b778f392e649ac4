#include "problemreport/problemreport.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/hostport.h"
#include "base/inet.h"
#include "base/strings.h"
#include "i18n/casefold.h"
#include "problemreport/report_internal.h"

namespace quorvane::problemreport {
namespace {

constexpr std::size_t kMinSecretBytes = 4;
constexpr std::size_t kMaxErrorChars = 2000;
constexpr std::size_t kMaxCommentChars = 1000;
constexpr std::string_view kSecretText = "[secret]";
// Names are looked for only in this much of a text (after its secrets are
// gone): far more than its cut keeps, and it bounds the work of thousands
// of names over a huge error.
constexpr std::size_t kMaxRedactedBytes = 32 * 1024;

// A domain-like text ending in one of these is a file name and stays.
constexpr std::array<std::string_view, 38> kKeptExtensions = {
    "pem", "crt",  "cer",  "der", "key",     "pfx", "p12", "p7b",  "jks",     "keystore", "conf", "cfg",  "config",
    "json", "yaml", "yml", "xml", "txt",     "log", "exe", "dll",  "ps1",     "psm1",     "sh",   "bat",  "cmd",
    "go",  "js",   "html", "php", "ini",     "toml", "service", "properties", "db", "zip", "tmp", "bak"};

// Compiled once, on first use, and only read afterwards.
struct reportPatterns {
  RE2 IPv4{R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)"};
  RE2 IPv6{R"([0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){2,7})"};
  RE2 Domain{R"(\b(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+[A-Za-z]{2,63}\b)"};
  RE2 ID{"^R-[0-9]{1,12}$"};
};

const reportPatterns& Patterns() {
  static const reportPatterns patterns;
  return patterns;
}

bool IsIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Every occurrence of name, in any letter case, replaced in text; lower is
// i18n::ToLower of text and is kept so (the placeholders are lower case).
// When lower-casing changed the text's length, positions in the two texts
// no longer agree, so only exact-case occurrences are replaced then.
void replaceFold(std::string& text, std::string& lower, std::string_view name, std::string_view replacement) {
  if (name.empty()) return;
  if (lower.size() != text.size()) {
    text = base::ReplaceAll(text, name, replacement);
    lower = i18n::ToLower(text);
    return;
  }
  std::string lower_name = i18n::ToLower(name);
  std::size_t hit = lower.find(lower_name);
  if (hit == std::string::npos) return;
  std::string out, out_lower;
  std::size_t pos = 0;
  for (; hit != std::string::npos; hit = lower.find(lower_name, pos)) {
    out.append(text, pos, hit - pos).append(replacement);
    out_lower.append(lower, pos, hit - pos).append(replacement);
    pos = hit + lower_name.size();
  }
  out.append(text, pos);
  out_lower.append(lower, pos);
  text = std::move(out);
  lower = std::move(out_lower);
}

class redactor {
 public:
  explicit redactor(const std::vector<std::string>& names) {
    std::set<std::string> taken;
    for (const auto& raw : names) {
      auto name = base::TrimSpace(raw);
      if (name.starts_with("*.")) name.remove_prefix(2);
      if (name.size() < 3) continue;
      if (!taken.insert(i18n::ToLower(name)).second) continue;
      names_.emplace_back(name);
    }
    std::stable_sort(names_.begin(), names_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }

  std::string apply(std::string_view text) {
    std::string out(text);
    if (out.empty()) return out;
    // Lower-cased once and kept in step, so many names over a long text
    // stay affordable.
    std::string lower = i18n::ToLower(out);
    for (const auto& name : names_) replaceFold(out, lower, name, placeholder(name));
    const auto& p = Patterns();
    out = ReplaceMatches(out, p.IPv4, [](std::string_view m) { return IsIP(m); });
    out = ReplaceMatches(out, p.IPv6,
                         [](std::string_view m) { return std::count(m.begin(), m.end(), ':') >= 2 && IsIP(m); });
    out = ReplaceMatches(out, p.Domain, [](std::string_view m) {
      std::string folded = base::ToLowerASCII(m);
      if (folded.starts_with("domain-") && folded.ends_with(".tld")) return false;
      std::string_view last = std::string_view(folded).substr(folded.rfind('.') + 1);
      return std::find(kKeptExtensions.begin(), kKeptExtensions.end(), last) == kKeptExtensions.end();
    });
    return out;
  }

 private:
  std::string placeholder(std::string_view text) {
    std::string key = i18n::ToLower(text);
    if (auto it = seen_.find(key); it != seen_.end()) return it->second;
    std::string kind = IsIP(text) ? "ip" : text.find('.') != std::string_view::npos ? "domain" : "host";
    std::string ph = kind + "-" + std::to_string(++counter_[kind]);
    if (kind == "domain") ph += ".tld";
    seen_.emplace(std::move(key), ph);
    return ph;
  }

  template <class Pred>
  std::string ReplaceMatches(const std::string& text, const RE2& re, Pred replace) {
    std::string out;
    std::size_t pos = 0;
    std::size_t copied = 0;
    re2::StringPiece m;
    while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      std::size_t start = static_cast<std::size_t>(m.data() - text.data());
      std::string_view match(m.data(), m.size());
      if (!match.empty() && replace(match)) {
        out.append(text, copied, start - copied).append(placeholder(match));
        copied = start + match.size();
      }
      pos = start + std::max<std::size_t>(match.size(), 1);
    }
    out.append(text, copied);
    return out;
  }

  std::vector<std::string> names_;  // longest first
  std::map<std::string, std::string> seen_;
  std::map<std::string, int> counter_;
};

// The first max code points of text; an invalid byte counts as one.
std::string CutChars(std::string_view text, std::size_t max) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max && pos < text.size(); ++n) {
    auto rune = base::DecodeUTF8(text.substr(pos));
    pos += rune ? rune->Size : 1;
  }
  return std::string(text.substr(0, pos));
}

// At most max bytes of text, not splitting a UTF-8 sequence.
std::string CutBytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A URL cut at its authority: "scheme://user:password@host:port" and the
// path, query and fragment after it.
struct URLParts {
  std::string_view Scheme, User, Password, HostPort, Rest;
  bool HasPassword = false;
};

// The parts of url (which starts with its scheme); nullopt when it has no
// scheme of letters, digits and "+-." or no host.
std::optional<URLParts> SplitURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == 0 || sep == std::string_view::npos) return std::nullopt;
  URLParts p;
  p.Scheme = url.substr(0, sep);
  if (!((p.Scheme[0] >= 'a' && p.Scheme[0] <= 'z') || (p.Scheme[0] >= 'A' && p.Scheme[0] <= 'Z')) ||
      !std::all_of(p.Scheme.begin(), p.Scheme.end(), IsSchemeChar)) {
    return std::nullopt;
  }
  auto rest = url.substr(sep + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  p.Rest = rest.substr(authority.size());
  p.HostPort = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto userinfo = authority.substr(0, at);
    p.HostPort = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    p.User = userinfo.substr(0, colon);
    if (colon != std::string_view::npos) {
      p.Password = userinfo.substr(colon + 1);
      p.HasPassword = !p.Password.empty();
    }
  }
  if (p.HostPort.empty()) return std::nullopt;
  return p;
}

// A path that tells nothing: none, the root, or the ellipsis of a URL
// already cut short.
bool IsBareRest(std::string_view rest) { return rest.empty() || rest == "/" || rest == "/…"; }

void HideSecrets(std::string& text, const ReportInput& input) {
  for (const auto& secret : input.Secrets) {
    if (secret.size() >= kMinSecretBytes) text = base::ReplaceAll(text, secret, kSecretText);
  }
  // The report leaves for a third party: a URL's password, path and query go
  // even when no secret names them.
  text = RedactURLs(text);
}

}  // namespace

std::string encodeReport(const Report& r, int indent) {
  nlohmann::ordered_json doc = {
      {"v", r.V},
      {"product", r.Product},
      {"version", r.Version},
      {"install_id", r.InstallID},
      {"contact", r.Contact},
      {"kind", r.Kind},
      {"target", r.Target},
      {"executor", r.Executor},
      {"agent_version", r.AgentVersion},
      {"platform", r.Platform},
      {"os", r.OS},
      {"error_key", r.ErrorKey},
      {"error", r.Error},
      {"failures", r.Failures},
      {"names_replaced", r.NamesReplaced},
      {"comment", r.Comment},
  };
  return doc.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Report::JSON() const { return encodeReport(*this, 2); }

Report Build(const ReportInput& input, bool replace_names) {
  Report r;
  r.Version = input.Version;
  r.InstallID = input.InstallID;
  r.Target = input.Target;
  r.Executor = input.OnServer ? "server" : "agent";
  r.AgentVersion = input.AgentVersion;
  r.Platform = input.Platform;
  r.OS = input.OS;
  r.ErrorKey = input.ErrorKey;
  r.Failures = input.Failures;
  r.NamesReplaced = replace_names;
  std::string error = input.Error;
  std::string comment = input.Comment;
  HideSecrets(error, input);
  HideSecrets(comment, input);
  if (replace_names) {
    error = CutBytes(error, kMaxRedactedBytes);
    comment = CutBytes(comment, kMaxRedactedBytes);
    redactor names(input.Names);
    error = names.apply(error);
    comment = names.apply(comment);
  }
  r.Error = CutChars(error, kMaxErrorChars);
  r.Comment = CutChars(base::TrimSpace(comment), kMaxCommentChars);
  return r;
}

std::string HostOf(std::string_view text) {
  auto t = base::TrimSpace(text);
  if (t.empty() || t.find_first_of(" \t\\") != std::string_view::npos) return "";
  if (t.find("://") != std::string_view::npos) {
    auto url = SplitURL(t);
    if (!url) return "";
    std::string_view host = url->HostPort;
    std::string_view port;
    if (host.starts_with('[')) {
      auto close = host.find(']');
      if (close == std::string_view::npos) return "";
      auto rest = host.substr(close + 1);
      if (!rest.empty() && !rest.starts_with(':')) return "";
      port = rest.empty() ? rest : rest.substr(1);
      host = host.substr(1, close - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return "";
    return std::string(host);
  }
  if (t.starts_with('/')) return "";
  auto split = base::SplitHostPort(t);
  if (!split) return std::string(t);
  return split->Host;
}

std::vector<std::string> URLSecretsOf(std::string_view value) {
  auto t = base::TrimSpace(value);
  std::vector<std::string> out;
  auto keep = [&out](std::string_view part) {
    if (!part.empty() && part.find_first_of(" \t") == std::string_view::npos) out.emplace_back(part);
  };
  if (auto url = SplitURL(t)) {
    keep(url->User);
    keep(url->Password);
    if (!IsBareRest(url->Rest)) keep(url->Rest);
    return out;
  }
  auto authority = t.substr(0, t.find_first_of("/?#"));
  auto at = authority.rfind('@');
  auto colon = authority.substr(0, at == std::string_view::npos ? 0 : at).find(':');
  // Without a scheme only "user:password@" counts: a bare "name@host" is an
  // e-mail address.
  if (at == std::string_view::npos || colon == std::string_view::npos) return {};
  keep(authority.substr(0, colon));
  keep(authority.substr(colon + 1, at - colon - 1));
  return out;
}

std::string RedactURLs(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
    std::size_t start = sep;
    while (start > copied && IsSchemeChar(text[start - 1])) --start;
    std::size_t end = text.find_first_of(" \t\r\n\"'<>", sep + 3);
    if (end == std::string_view::npos) end = text.size();
    // Punctuation after a URL belongs to the sentence ("GET https://h/x: refused").
    while (end > sep + 3 && std::string_view(":,.;)]").find(text[end - 1]) != std::string_view::npos) --end;
    auto url = SplitURL(text.substr(start, end - start));
    if (!url) continue;
    out.append(text, copied, start - copied).append(url->Scheme).append("://");
    if (!url->User.empty() || url->HasPassword) out.append(url->User);
    if (url->HasPassword) out.append(":").append(kSecretText);
    if (!url->User.empty() || url->HasPassword) out.append("@");
    out.append(url->HostPort).append(IsBareRest(url->Rest) ? url->Rest : "/" + std::string(kSecretText));
    copied = end;
    sep = end - 3;
  }
  out.append(text, copied);
  return out;
}

bool ValidID(std::string_view id) { return RE2::FullMatch(id, Patterns().ID); }

}  // namespace quorvane::problemreport
