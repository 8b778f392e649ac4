#include "web/views/credentials.h"

#include <algorithm>

#include "base/strings.h"
#include "dns/dns.h"
#include "web/views/credentials_internal.h"
#include "web/views/dns_fields.h"
#include "web/views/islands_internal.h"
#include "web/views/json_internal.h"
#include "web/views/text.h"
#include "web/views/views_internal.h"

namespace quorvane::web::views {

std::string CredentialRow::KeyListIn(const base::Context& ctx) const {
  if (Keys.empty()) return T(ctx, "creds.keys_empty");
  return base::Join(Keys, ", ");
}

std::string CredentialRow::MissingList() const { return base::Join(Missing, ", "); }

bool CredentialRow::Incomplete() const { return Keys.empty() || !Missing.empty(); }

std::string CredentialEdit::KeyLines() const {
  std::string out;
  for (const auto& k : Keys) {
    out += k;
    out += "=\n";
  }
  return out;
}

std::vector<DNSProviderOption> DNSProviderOptionsOf(const base::Context& ctx,
                                                    std::span<const dns::Provider> catalogue) {
  std::vector<DNSProviderOption> out;
  out.reserve(catalogue.size() + 1);
  for (const auto& p : catalogue) {
    DNSProviderOption o{.Code = p.Code, .Name = p.Name};
    for (const auto& f : p.CredentialFields()) o.Keys.push_back(f.EnvVar);
    o.Popular = std::ranges::find(kPopularProviders, std::string_view(p.Code)) != kPopularProviders.end();
    out.push_back(std::move(o));
  }
  out.push_back(DNSProviderOption{.Code = "manual", .Name = T(ctx, "dns.provider.manual")});
  return out;
}

nlohmann::ordered_json dnsProviderItemsValue(std::span<const dnsProviderItem> items) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& item : items) {
    nlohmann::ordered_json j;
    j["c"] = item.Code;
    j["n"] = item.Name;
    if (item.Popular) j["p"] = true;
    list.push_back(std::move(j));
  }
  return list;
}

std::string DNSProviderItemsJSON(std::span<const DNSProviderOption> options) {
  return dumpJSON(dnsProviderItemsValue(dnsProviderList(options)));
}

std::map<std::string, std::vector<std::string>> DNSKeys(std::span<const DNSProviderOption> options) {
  std::map<std::string, std::vector<std::string>> keys;
  for (const auto& o : options) keys.insert_or_assign(o.Code, o.Keys);
  return keys;
}

nlohmann::ordered_json dnsKeysValue(std::span<const DNSProviderOption> options) {
  auto obj = nlohmann::ordered_json::object();
  for (auto& [code, keys] : DNSKeys(options)) obj[code] = std::move(keys);
  return obj;
}

std::string DNSKeysJSON(std::span<const DNSProviderOption> options) { return dumpJSON(dnsKeysValue(options)); }

std::string AccountRow::CAName() const {
  for (const auto& c : kCAChoices) {
    if (!CA.empty() && c.Key == CA) return std::string(c.Label);
  }
  return CADir;
}

std::string DNSProbe::DetailIn(const base::Context& ctx) const {
  if (Err) return ErrText(ctx, Err);
  return Detail;
}

std::string DNSSettings::CustomText() const {
  std::vector<std::string> entries;
  entries.reserve(Custom.size());
  for (const auto& c : Custom) entries.push_back(c.Entry);
  return base::Join(entries, ", ");
}

bool DNSSettings::None() const {
  return Custom.empty() && std::ranges::none_of(Presets, [](const DNSPreset& p) { return p.Selected; });
}

bool ProjectOption::HasDNS() const { return !DNSProvider.empty() && !DNSCredentialID.empty(); }

std::string ProjectOptionsJSON(std::span<const ProjectOption> projects) { return dumpJSON(projectOptionsValue(projects)); }

nlohmann::ordered_json projectOptionsValue(std::span<const ProjectOption> projects) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& p : projects) {
    nlohmann::ordered_json j;
    j["id"] = p.ID;
    j["name"] = p.Name;
    j["dns_provider"] = p.DNSProvider;
    j["dns_credential_id"] = p.DNSCredentialID;
    j["dns_credential"] = p.DNSCredential;
    j["ca"] = p.CA;
    j["account_email"] = p.AccountEmail;
    list.push_back(std::move(j));
  }
  return list;
}

std::string credentialAction(const std::optional<CredentialEdit>& edit) {
  if (edit) return "/credentials/" + edit->ID;
  return "/credentials";
}

std::string editName(const std::optional<CredentialEdit>& edit) { return edit ? edit->Name : std::string(); }

std::string editProvider(const std::optional<CredentialEdit>& edit, std::string_view fallback) {
  if (edit && !edit->Provider.empty()) return edit->Provider;
  return std::string(fallback);
}

std::string providerCountLabel(std::int64_t count) { return std::to_string(count); }

}  // namespace quorvane::web::views
