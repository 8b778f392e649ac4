// Names and coverage: which strings are DNS names and public names, which
// names a found application serves, and how well managed certificates
// cover them.

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>

#include "base/strings.h"
#include "i18n/casefold.h"
#include "web/agentapps_internal.h"

namespace quorvane::web {

namespace {

// Last labels that mark a name as internal.
constexpr std::array<std::string_view, 12> kPrivateSuffixes = {
    "local", "lan", "internal", "intra", "intranet", "corp", "home", "localdomain", "test", "invalid", "example", "localhost",
};

std::string_view CutWildcard(std::string_view s) { return s.starts_with("*.") ? s.substr(2) : s; }

std::string_view CutTrailingDot(std::string_view s) { return s.ends_with('.') ? s.substr(0, s.size() - 1) : s; }

bool IsIPText(const std::string& s) {
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, s.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, s.c_str(), buf.data()) == 1;
}

// The name as covers compares it: one trailing "." off, lower case.
std::string CoverForm(std::string_view name) { return i18n::ToLower(CutTrailingDot(name)); }

// The grade of one normalised, non-empty name against one lower-cased candidate.
int Grade(std::string_view candidate, std::string_view name) {
  if (candidate == name) return 2;
  if (candidate.starts_with("*.") && std::ranges::count(name, '.') == std::ranges::count(candidate, '.') &&
      name.ends_with(candidate.substr(1))) {
    return 1;
  }
  return 0;
}

}  // namespace

bool dnsName(std::string_view s) {
  if (s.empty() || s.find_first_of(":~^$()[]{}\\/ |?+") != std::string_view::npos) return false;
  s = CutWildcard(s);
  return s.find('*') == std::string_view::npos && s.find('.') != std::string_view::npos && !s.starts_with('.') &&
         s.find_first_not_of("0123456789.") != std::string_view::npos;
}

bool publicName(std::string_view s) {
  std::string name = i18n::ToLower(CutTrailingDot(CutWildcard(s)));
  auto dot = name.rfind('.');
  if (name.empty() || dot == std::string::npos) return false;
  if (IsIPText(name)) return false;
  auto last = std::string_view(name).substr(dot + 1);
  return std::ranges::find(kPrivateSuffixes, last) == kPrivateSuffixes.end();
}

void appendNew(std::vector<std::string>& names, std::string_view name) {
  if (std::ranges::find(names, name) == names.end()) names.emplace_back(name);
}

std::vector<std::string> certNames(const discover::App& app) {
  const std::vector<std::string>* source = &app.Hosts;
  if (app.Hosts.empty()) {
    if (!app.Cert || app.Cert->SelfSigned) return {};
    source = &app.Cert->DNSNames;
  }
  std::vector<std::string> public_names, others;
  // A set beside each list keeps thousands of hosts linear.
  std::unordered_set<std::string> seen;
  for (const auto& entry : *source) {
    std::string name = i18n::ToLower(CutTrailingDot(base::TrimSpace(entry)));
    if (!dnsName(name) || !seen.insert(name).second) continue;
    (publicName(name) ? public_names : others).push_back(std::move(name));
  }
  return public_names.empty() ? others : public_names;
}

int covers(const store::Certificate& cert, std::string_view name) {
  std::string n = CoverForm(name);
  if (n.empty()) return 0;
  int grade = Grade(i18n::ToLower(cert.CommonName), n);
  for (std::size_t i = 0; i < cert.SANs.size() && grade < 2; i++) grade = std::max(grade, Grade(i18n::ToLower(cert.SANs[i]), n));
  return grade;
}

std::vector<std::string> uncovered(const store::Certificate& cert, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (covers(cert, n) == 0) out.push_back(n);
  }
  return out;
}

const store::Certificate* bestCertificate(const std::vector<store::Certificate>& certs,
                                          const std::vector<std::string>& names) {
  const store::Certificate* best = nullptr;
  int best_score = 0;
  for (const auto& cert : certs) {
    int score = 0;
    for (const auto& n : names) {
      int g = covers(cert, n);
      score += g == 2 ? 3 : g == 1 ? 2 : 0;
    }
    if (score > best_score) {
      best = &cert;
      best_score = score;
    }
  }
  return best;
}

certIndex::certIndex(const std::vector<store::Certificate>& certs) : certs_(certs) {
  exact_.reserve(certs.size() * 2);
  for (std::size_t i = 0; i < certs.size(); i++) {
    // Each certificate once per key, however often it names the key.
    auto add = [i](std::unordered_map<std::string, std::vector<std::size_t>>& to, std::string key) {
      auto& list = to[std::move(key)];
      if (list.empty() || list.back() != i) list.push_back(i);
    };
    auto candidate = [&](const std::string& name) {
      std::string c = i18n::ToLower(name);
      if (c.starts_with("*.")) add(wildcard_, c.substr(2));
      add(exact_, std::move(c));
    };
    candidate(certs[i].CommonName);
    for (const auto& san : certs[i].SANs) candidate(san);
  }
}

const store::Certificate* certIndex::best(const std::vector<std::string>& names) const {
  // A wildcard "*.D" covers exactly the names of one label (possibly empty)
  // followed by ".D": the name's part after its first dot is D.
  std::unordered_map<std::size_t, int> scores;
  for (const auto& name : names) {
    std::string n = CoverForm(name);
    if (n.empty()) continue;
    std::unordered_set<std::size_t> identical;
    if (auto it = exact_.find(n); it != exact_.end()) {
      for (auto i : it->second) {
        identical.insert(i);
        scores[i] += 3;
      }
    }
    auto dot = n.find('.');
    if (dot == std::string::npos) continue;
    if (auto it = wildcard_.find(n.substr(dot + 1)); it != wildcard_.end()) {
      for (auto i : it->second) {
        if (!identical.contains(i)) scores[i] += 2;
      }
    }
  }
  const store::Certificate* best = nullptr;
  std::size_t best_at = 0;
  int best_score = 0;
  for (const auto& [i, score] : scores) {
    if (score > best_score || (score == best_score && best != nullptr && i < best_at)) {
      best = &certs_[i];
      best_at = i;
      best_score = score;
    }
  }
  return best;
}

}  // namespace quorvane::web
