// joohoi's ACME-DNS: one account per domain, registered on first use; the
// operator then points "_acme-challenge." of the domain at the account's
// name with a CNAME.

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "base/file.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

struct acmeDNSAccount {
  std::string Username, Password, FullDomain, SubDomain;
  std::vector<std::string> AllowFrom;
};

nlohmann::json AccountJSON(const acmeDNSAccount& a) {
  return {{"username", a.Username}, {"password", a.Password}, {"fulldomain", a.FullDomain},
          {"subdomain", a.SubDomain}, {"allowfrom", a.AllowFrom}};
}

std::optional<acmeDNSAccount> AccountOf(const nlohmann::json& j) {
  acmeDNSAccount a{StringAt(j, "username"), StringAt(j, "password"), StringAt(j, "fulldomain"),
                   StringAt(j, "subdomain"), {}};
  if (a.Username.empty() || a.Password.empty() || a.SubDomain.empty()) return std::nullopt;
  if (j.contains("allowfrom") && j["allowfrom"].is_array()) {
    for (const auto& v : j["allowfrom"]) {
      if (v.is_string()) a.AllowFrom.push_back(v.get<std::string>());
    }
  }
  return a;
}

// Orders of one process share the storage file; reading and rewriting it
// is one step.
std::mutex& StorageFileMutex() {
  static std::mutex mu;
  return mu;
}

class acmeDNSProvider final : public DNSProvider {
 public:
  acmeDNSProvider(std::string api_base, std::string storage_path, std::string storage_url,
                  std::vector<std::string> allow, API api)
      : api_base_(std::move(api_base)), storage_path_(std::move(storage_path)),
        storage_url_(std::move(storage_url)), allow_(std::move(allow)), api_(std::move(api)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    std::string domain = Dotless(ch.Domain);
    QV_ASSIGN_OR_RETURN(auto account, Fetch(ctx, domain));
    if (!account) {
      QV_ASSIGN_OR_RETURN(acmeDNSAccount fresh, Register(ctx));
      QV_RETURN_IF_ERROR(Store(ctx, domain, fresh));
      return Error("acme-dns: registered a new account for " + domain + ": create the CNAME record _acme-challenge." +
                   domain + " pointing to " + fresh.FullDomain + ", then order again");
    }
    auto req = JSONRequest("POST", api_base_ + "/update", {{"subdomain", account->SubDomain}, {"txt", ch.Value}});
    req.Header.emplace_back("X-Api-User", account->Username);
    req.Header.emplace_back("X-Api-Key", account->Password);
    QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, "update TXT record", std::move(req)));
    return Ok();
  }

  // ACME-DNS keeps the two latest values and replaces the older one by
  // itself, so there is nothing to remove.
  Result<void> CleanUp(const base::Context&, const DNSChallenge&) override { return Ok(); }

 private:
  Result<acmeDNSAccount> Register(const base::Context& ctx) const {
    nlohmann::json body = nlohmann::json::object();
    if (!allow_.empty()) body["allowfrom"] = allow_;
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "register account", JSONRequest("POST", api_base_ + "/register", body)));
    auto a = AccountOf(j);
    if (!a) return api_.Fail("register account", "the answer holds no account");
    return *a;
  }

  Result<std::optional<acmeDNSAccount>> Fetch(const base::Context& ctx, const std::string& domain) const {
    if (!storage_url_.empty()) {
      QV_ASSIGN_OR_RETURN(auto res, api_.Send(ctx, "read account", Get(storage_url_ + "/" + URLEscape(domain))));
      if (res.Status == 404) return std::optional<acmeDNSAccount>();
      if (res.Status < 200 || res.Status > 299) return api_.StatusError("read account", res);
      QV_ASSIGN_OR_RETURN(auto j, ParseJSON("acme-dns", "read account", res.Body));
      return AccountOf(j);
    }
    std::lock_guard lock(StorageFileMutex());
    QV_ASSIGN_OR_RETURN(auto all, ReadStorageFile());
    if (!all.contains(domain)) return std::optional<acmeDNSAccount>();
    return AccountOf(all[domain]);
  }

  Result<void> Store(const base::Context& ctx, const std::string& domain, const acmeDNSAccount& a) const {
    if (!storage_url_.empty()) {
      QV_RETURN_IF_ERROR(api_.Expect2xx(
          ctx, "store account", JSONRequest("POST", storage_url_ + "/" + URLEscape(domain), AccountJSON(a))));
      return Ok();
    }
    std::lock_guard lock(StorageFileMutex());
    QV_ASSIGN_OR_RETURN(auto all, ReadStorageFile());
    all[domain] = AccountJSON(a);
    auto written = base::WriteFileAtomic(storage_path_, all.dump(2) + "\n", base::FileMode::OwnerOnly);
    if (!written) return Wrap("acme-dns: store account in " + storage_path_, std::move(written).error());
    return Ok();
  }

  Result<nlohmann::json> ReadStorageFile() const {
    std::error_code ec;
    if (!std::filesystem::exists(storage_path_, ec)) return nlohmann::json::object();
    auto text = base::ReadFile(storage_path_, 16u << 20);
    if (!text) return Wrap("acme-dns: read " + storage_path_, std::move(text).error());
    if (base::TrimSpace(*text).empty()) return nlohmann::json::object();
    auto j = ParseBounded(*text);
    if (j.is_discarded() || !j.is_object()) return Error("acme-dns: " + storage_path_ + " holds no JSON object");
    return j;
  }

  std::string api_base_, storage_path_, storage_url_;
  std::vector<std::string> allow_;
  API api_;
};

std::string TrimSlash(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace

DNSProviderFactory ACMEDNSFactory(const BuiltinOptions& options) {
  return MakeFactory("acme-dns", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string api, b.V.Require("ACME_DNS_API_BASE"));
    auto path = b.V.Get("ACME_DNS_STORAGE_PATH");
    auto url = b.V.Get("ACME_DNS_STORAGE_BASE_URL");
    if (!path && !url) return MissingVariables({"ACME_DNS_STORAGE_PATH", "ACME_DNS_STORAGE_BASE_URL"});
    for (const auto* u : {&api, url ? &*url : nullptr}) {
      if (u && !u->starts_with("http://") && !u->starts_with("https://")) {
        return Error("acme-dns: not an http or https address: " + base::Quote(*u));
      }
    }
    std::vector<std::string> allow;
    if (auto list = b.V.Get("ACME_DNS_ALLOWLIST")) {
      for (auto n : base::Split(*list, ",")) {
        if (auto t = base::TrimSpace(n); !t.empty()) allow.emplace_back(t);
      }
    }
    return std::unique_ptr<DNSProvider>(std::make_unique<acmeDNSProvider>(
        TrimSlash(api), path ? *path : "", url ? TrimSlash(*url) : "", std::move(allow),
        API("acme-dns", std::chrono::seconds(30))));
  });
}

}  // namespace quorvane::acme::providers
