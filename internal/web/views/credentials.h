#pragma once

// Records of the DNS credential page with its ACME accounts, the DNS
// provider choices of the forms, the resolver settings and the project
// options of the forms.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvane::dns {
struct Provider;
}

namespace quorvane::web::views {

// One stored DNS provider credential.
struct CredentialRow {
  std::string ID;
  std::string Name;
  std::string Provider;
  std::vector<std::string> Keys;     // sorted; empty when the values cannot be read
  std::vector<std::string> Missing;  // required values that are empty or blank
  base::Time CreatedAt;

  // Keys joined with ", ", or "creds.keys_empty" without keys.
  std::string KeyListIn(const base::Context& ctx) const;
  std::string MissingList() const;
  // No keys, or some required value missing.
  bool Incomplete() const;
};

// The credential open in the edit form.
struct CredentialEdit {
  std::string ID;
  std::string Name;
  std::string Provider;
  std::vector<std::string> Keys;

  // "KEY=\n" for every key in order; stored values are never shown.
  std::string KeyLines() const;
};

// A stored credential offered in forms.
struct CredOption {
  std::string ID;
  std::string Name;
  std::string Provider;
};

// A DNS provider offered in forms.
struct DNSProviderOption {
  std::string Code;
  std::string Name;
  std::vector<std::string> Keys;  // required values, in catalogue order
  bool Popular = false;
};

// A provider as the DNS fields write it into "quorvane-dns-providers".
struct dnsProviderItem {
  std::string Code;     // "c"
  std::string Name;     // "n"
  bool Popular = false; // "p", left out when false
};

// The sixteen providers shown first.
inline constexpr std::array<std::string_view, 16> kPopularProviders{
    "hetzner", "cloudflare", "route53", "azuredns", "gcloud", "digitalocean", "desec",  "inwx",
    "netcup",  "godaddy",    "ionos",   "ovh",      "namecheap", "vultr",     "linode", "scaleway"};

// One option per catalogue provider in catalogue order, then "manual"
// ("dns.provider.manual" in the UI language, no keys), also for an empty catalogue.
std::vector<DNSProviderOption> DNSProviderOptionsOf(const base::Context& ctx,
                                                    std::span<const dns::Provider> catalogue);

// The JSON array of "quorvane-dns-providers": {"c","n"[,"p":true]} per option.
std::string DNSProviderItemsJSON(std::span<const DNSProviderOption> options);

// Each option's Code to its Keys.
std::map<std::string, std::vector<std::string>> DNSKeys(std::span<const DNSProviderOption> options);
// DNSKeys as the JSON object of "quorvane-dns-fields-keys", members by code.
std::string DNSKeysJSON(std::span<const DNSProviderOption> options);

// One ACME CA the forms offer.
struct CAChoice {
  std::string_view Key;
  std::string_view Label;
};
// "staging", "production", "zerossl", "google", in that order.
inline constexpr std::array<CAChoice, 4> kCAChoices{{
    {"staging", "Let's Encrypt Staging"},
    {"production", "Let's Encrypt Production"},
    {"zerossl", "ZeroSSL (EAB)"},
    {"google", "Google Trust Services (EAB)"},
}};

// One ACME account of the credentials page.
struct AccountRow {
  std::string Email;
  std::string CADir;
  std::string CA;  // the CA choice whose directory is exactly CADir; else empty
  std::int64_t Certificates = 0;
  base::Time CreatedAt;

  // The label of CA's choice, else CADir.
  std::string CAName() const;
};

// The result of probing one resolver.
struct DNSProbe {
  bool OK = false;
  std::string Detail;
  std::optional<Error> Err;

  // The error in the UI language when there is one, else Detail.
  std::string DetailIn(const base::Context& ctx) const;
};

// One resolver preset.
struct DNSPreset {
  std::string Code;
  std::string Name;
  std::string Addrs;
  bool Selected = false;
  std::optional<DNSProbe> Probe;
};

// One custom resolver.
struct DNSEntry {
  std::string Entry;
  std::optional<DNSProbe> Probe;
};

// The resolvers used for DNS-01 propagation checks.
struct DNSSettings {
  bool Available = false;
  std::vector<DNSPreset> Presets;
  std::vector<DNSEntry> Custom;
  bool Tested = false;

  // The custom entries joined with ", ".
  std::string CustomText() const;
  // No preset selected and no custom entry: the server's own resolvers apply.
  bool None() const;
};

// A project as offered in forms.
struct ProjectOption {
  std::string ID;               // "id"
  std::string Name;             // "name"
  std::string DNSProvider;      // "dns_provider"
  std::string DNSCredentialID;  // "dns_credential_id"
  std::string DNSCredential;    // "dns_credential"
  std::string CA;               // "ca"
  std::string AccountEmail;     // "account_email"

  // Both DNSProvider and DNSCredentialID are set.
  bool HasDNS() const;
};

// The JSON array of "quorvane-projects", members in field order. Invalid
// UTF-8 becomes U+FFFD.
std::string ProjectOptionsJSON(std::span<const ProjectOption> projects);

// "/credentials/" + ID while editing, else "/credentials".
std::string credentialAction(const std::optional<CredentialEdit>& edit);
// The edited credential's name, or "".
std::string editName(const std::optional<CredentialEdit>& edit);
// The edited credential's provider when set, else fallback.
std::string editProvider(const std::optional<CredentialEdit>& edit, std::string_view fallback);
// The count in decimal.
std::string providerCountLabel(std::int64_t count);

}  // namespace quorvane::web::views
