// The DNS resolver settings: the "dns" section's data, saving the chosen
// resolvers and testing them from the settings dialog.

#include <chrono>
#include <map>
#include <set>

#include "base/hostport.h"
#include "base/strings.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "logging/logging.h"
#include "resolvers/resolvers.h"
#include "web/admin/admin.h"
#include "web/admin/settings_internal.h"
#include "web/core/http.h"
#include "web/views/settings.h"

namespace quorvane::web {

namespace {

// The whole resolver test, every entry included.
constexpr std::chrono::seconds kDNSTestLimit{20};

bool isResolverSeparator(char c) {
  return c == '\n' || c == '\r' || c == ' ' || c == '\t' || c == ',' || c == ';';
}

std::string presetAddrs(const resolvers::Preset& p) {
  std::vector<std::string> shown;
  for (std::string_view addr : p.Addrs) {
    if (addr.ends_with(":53")) addr.remove_suffix(3);
    shown.emplace_back(addr);
  }
  return base::Join(shown, ", ");
}

// A resolver address the checks can ask: a port from 1 to 65535 and a host
// that is an IP address or a host name (letters, digits, "-", "_", dots).
// Anything else would only fail every check once saved.
bool usableAddress(const std::string& normalized) {
  auto hp = base::SplitHostPort(normalized);
  if (!hp || !base::ParsePort(hp->Port) || hp->Host.empty() || hp->Host.size() > 253) return false;
  if (hp->Host.find(':') != std::string::npos) return true;  // IPv6, checked by the split
  for (char c : hp->Host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool usableEntry(const std::string& entry) {
  if (resolvers::Lookup(entry)) return true;
  auto normalized = resolvers::Normalize({entry});
  return normalized.size() == 1 && usableAddress(normalized[0]);
}

views::DNSProbe probeOf(const resolvers::ProbeResult& r) { return {.OK = r.OK, .Detail = r.Detail, .Err = r.Err}; }

}  // namespace

views::DNSSettings Admin::dnsSettings(const std::vector<std::string>* selection,
                                       const std::vector<resolvers::ProbeResult>* results) const {
  views::DNSSettings out;
  if (dns_ == nullptr) return out;
  out.Available = true;
  std::vector<std::string> saved;
  if (selection == nullptr) {
    saved = dns_->Selected();
    selection = &saved;
  }
  std::map<std::string, const resolvers::ProbeResult*> by_entry;
  if (results != nullptr) {
    for (const auto& r : *results) by_entry.emplace(base::ToLowerASCII(r.Entry), &r);
  }
  auto probeFor = [&](const std::string& lower) -> std::optional<views::DNSProbe> {
    auto found = by_entry.find(lower);
    if (found == by_entry.end()) return std::nullopt;
    return probeOf(*found->second);
  };
  std::set<std::string> chosen;
  for (const auto& e : *selection) chosen.insert(base::ToLowerASCII(base::TrimSpace(e)));
  std::set<std::string> presets;
  for (const auto& p : resolvers::Presets()) {
    std::string code = base::ToLowerASCII(p.Code);
    presets.insert(code);
    out.Presets.push_back({.Code = std::string(p.Code),
                           .Name = std::string(p.Name),
                           .Addrs = presetAddrs(p),
                           .Selected = chosen.contains(code),
                           .Probe = probeFor(code)});
  }
  std::set<std::string> shown;
  for (const auto& e : *selection) {
    std::string entry(base::TrimSpace(e));
    std::string lower = base::ToLowerASCII(entry);
    if (entry.empty() || presets.contains(lower) || !shown.insert(lower).second) continue;
    out.Custom.push_back({.Entry = entry, .Probe = probeFor(lower)});
  }
  return out;
}

dnsSelection dnsFormSelection(const httpd::Request& r) {
  dnsSelection out;
  std::set<std::string> ticked;
  for (const auto& v : r.PostForm().All("preset")) ticked.insert(base::ToLowerASCII(base::TrimSpace(v)));
  for (const auto& p : resolvers::Presets()) {
    if (ticked.contains(base::ToLowerASCII(p.Code))) out.Entries.emplace_back(p.Code);
  }
  std::string_view custom = r.PostForm().Get("custom");
  std::size_t i = 0;
  while (i < custom.size()) {
    while (i < custom.size() && isResolverSeparator(custom[i])) i++;
    std::size_t start = i;
    while (i < custom.size() && !isResolverSeparator(custom[i])) i++;
    if (i == start) continue;
    std::string entry(custom.substr(start, i - start));
    if (!usableEntry(entry)) {
      out.Entries.clear();
      out.Unusable = std::move(entry);
      return out;
    }
    out.Entries.push_back(std::move(entry));
  }
  return out;
}

void Admin::handleSaveDNS(httpd::Request& r, httpd::Response& w) {
  if (dns_ == nullptr) return uiError(w, r, 503, "err.dns_resolvers_file_only");
  if (!parseFormBody(r)) return uiError(w, r, 400, "err.invalid_form");
  dnsSelection sel = dnsFormSelection(r);
  if (sel.Unusable) return httpd::Redirect(r, w, "/settings?dns=invalid", 303);
  if (auto saved = dns_->Save(sel.Entries); !saved) {
    deps_.logger->Error("save dns resolvers", {{"error", saved.error()}});
    return httpd::Redirect(r, w, "/settings?dns=invalid", 303);
  }
  recordAudit(r.Context(), "dns_resolvers_updated", "", base::Join(sel.Entries, ","));
  httpd::Redirect(r, w, "/settings?dns=saved", 303);
}

void Admin::handleTestDNS(httpd::Request& r, httpd::Response& w) {
  if (dns_ == nullptr) return uiError(w, r, 503, "err.dns_resolvers_file_only");
  if (!parseFormBody(r)) return uiError(w, r, 400, "err.invalid_form");
  dnsSelection sel = dnsFormSelection(r);
  if (sel.Unusable) return httpd::Redirect(r, w, "/settings?dns=invalid", 303);
  std::vector<resolvers::ProbeResult> results;
  if (!sel.Entries.empty()) {
    auto [ctx, cancel] = base::WithTimeout(r.Context(), kDNSTestLimit);
    results = dns_->Probe(ctx, sel.Entries);
    cancel();
  }
  settingsRequest q = settingsRequestOf(w, r);
  views::SettingsData data = settingsData(q, "dns");
  // Always the submitted choice, an empty one too: the section then says
  // that nothing was tested instead of showing the saved choice.
  data.DNS = dnsSettings(&sel.Entries, &results);
  data.DNS.Tested = true;
  renderSettings(w, q, data);
}

}  // namespace quorvane::web
