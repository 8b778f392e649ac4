// Akamai Edge DNS (config-dns v2): a zone's record set at a name and type
// read and written whole, every request signed with EdgeGrid
// (EG1-HMAC-SHA256). Follows techdocs.akamai.com: "Authenticate with
// EdgeGrid" (the signature, the .edgerc file and its sections), Edge DNS
// API v2 "Get a zone", "Get/Create/Replace/Delete a record set" and
// "accountSwitchKey". Errors are problem+json bodies.

#include <map>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/rewrites.h"
#include "acme/providers/signed.h"
#include "acme/providers/signing.h"
#include "base/random.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

std::string EdgeDNSErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  if (!j.is_object()) return "";
  std::string title = StringAt(j, "title"), detail = StringAt(j, "detail");
  return detail.empty() ? title : title.empty() ? detail : title + ": " + detail;
}

class edgednsProvider final : public RecordSetProvider {
 public:
  edgednsProvider(std::string base, EdgeGridCredentials creds, std::string switch_key, RESTSettings settings,
                  const base::Clock& clock)
      : RecordSetProvider(std::move(base), std::move(settings)), creds_(std::move(creds)),
        switch_key_(std::move(switch_key)), clock_(clock) {}

 private:
  Result<RecordSetIO> SetAt(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string name = Dotless(ch.FQDN);
    const std::string path = "/config-dns/v2/zones/" + URLEscape(zone) + "/names/" + URLEscape(name) + "/types/TXT";
    return RecordSetIO{
        .Read = [=, this](const base::Context& c) -> Result<RecordSet> {
          QV_ASSIGN_OR_RETURN(auto res, Exchange(c, "read record set", "GET", path, ""));
          if (res.Status == 404) return RecordSet{.Exists = false, .Values = {}, .ETag = "", .TTL = ttl_};
          QV_ASSIGN_OR_RETURN(auto j, Checked("read record set", res));
          RecordSet set{.Exists = true, .Values = {}, .ETag = "", .TTL = static_cast<int>(IntAt(j, "ttl", ttl_))};
          QV_ASSIGN_OR_RETURN(auto rdata, ArrayAt(api_, "read record set", j, "rdata", "values"));
          for (const auto& v : rdata) {
            if (!v.is_string()) return api_.Fail("read record set", "a value of the set is no text: " + Shown(j));
            set.Values.push_back(Unquoted(v.get<std::string>()));
          }
          return set;
        },
        .Write = [=, this](const base::Context& c, const RecordSet& next) -> Result<WriteOutcome> {
          std::string method = next.Values.empty() ? "DELETE" : next.Exists ? "PUT" : "POST";
          std::string body;
          if (!next.Values.empty()) {
            nlohmann::json rdata = nlohmann::json::array();
            for (const auto& v : next.Values) rdata.push_back(Quoted(v));
            body = nlohmann::json({{"name", name}, {"type", "TXT"}, {"ttl", next.TTL}, {"rdata", rdata}}).dump();
          }
          QV_ASSIGN_OR_RETURN(auto res, Exchange(c, "write record set", method, path, body));
          if (method == "DELETE" && res.Status == 404) return WriteOutcome::Written;
          QV_ASSIGN_OR_RETURN(auto j, Checked("write record set", res, /*empty_ok=*/method == "DELETE"));
          if (method != "DELETE" && Dotless(StringAt(j, "name")) != name) {
            return api_.Fail("write record set", "the answer is no record set: " + Shown(j));
          }
          return WriteOutcome::Written;
        }};
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    return FindZoneByName(ctx, api_, fqdn, [&](const base::Context& c, const std::string& z) -> Result<bool> {
      QV_ASSIGN_OR_RETURN(auto res, Exchange(c, "find zone", "GET", "/config-dns/v2/zones/" + URLEscape(z), ""));
      if (res.Status == 404) return false;
      QV_ASSIGN_OR_RETURN(auto j, Checked("find zone", res));
      if (Dotless(StringAt(j, "zone")) != z) return api_.Fail("find zone", "the answer names no zone: " + Shown(j));
      return true;
    });
  }

  // One signed request; the nonce comes from the random source, so two
  // requests within one clock tick never share it.
  Result<httpc::Response> Exchange(const base::Context& ctx, std::string_view step, std::string method,
                                   std::string path, std::string body) const {
    if (!switch_key_.empty()) path += "?accountSwitchKey=" + URLEscape(switch_key_);
    auto parts = SplitURL(base_);
    if (!parts) return api_.Fail(step, "not an API address: " + base_);
    QV_ASSIGN_OR_RETURN(std::string raw, base::RandomBytes(16));
    const std::string nonce = Hex(raw);
    const std::string auth = EdgeGridAuthorization(creds_, method, parts->Scheme, parts->Authority, path, body,
                                                   EdgeGridTimestamp(clock_.Now()), nonce);
    httpc::Request req;
    req.Method = method;
    req.URL = base_ + path;
    req.Header = {{"Accept", "application/json"}, {"Authorization", auth}};
    if (!body.empty()) {
      req.Header.emplace_back("Content-Type", "application/json");
      req.Body = std::move(body);
    }
    return api_.Send(ctx, step, std::move(req));
  }

  Result<nlohmann::json> Checked(std::string_view step, const httpc::Response& res, bool empty_ok = false) const {
    if (res.Status == 401) {
      std::string detail = EdgeDNSErrorText(res);
      if (base::ToLowerASCII(detail).find("timestamp") != std::string::npos) {
        return RequestTimeRefused(api_, step, "HTTP 401: " + detail);
      }
    }
    if (res.Status < 200 || res.Status > 299) return api_.StatusError(step, res);
    if (empty_ok && base::TrimSpace(res.Body).empty()) return nlohmann::json();
    return ParseJSON(api_.Provider(), step, res.Body);
  }

  EdgeGridCredentials creds_;
  std::string switch_key_;
  const base::Clock& clock_;
};

// The values of one section of an .edgerc file (INI); a section named
// twice or a key twice within it is refused rather than guessed at.
Result<std::map<std::string, std::string>> EdgercSection(std::string_view text, std::string_view section) {
  std::map<std::string, std::string> out;
  bool in = false, found = false;
  for (auto raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    if (line.starts_with('[') && line.ends_with(']')) {
      in = base::TrimSpace(line.substr(1, line.size() - 2)) == section;
      if (in && found) return Error("the section [" + std::string(section) + "] comes twice");
      found = found || in;
      continue;
    }
    auto eq = line.find('=');
    if (!in || eq == std::string_view::npos) continue;
    std::string key(base::TrimSpace(line.substr(0, eq)));
    if (!out.emplace(key, std::string(base::TrimSpace(line.substr(eq + 1)))).second) {
      return Error("the key " + key + " comes twice in [" + std::string(section) + "]");
    }
  }
  if (!found) return Error("no section [" + std::string(section) + "]");
  return out;
}

}  // namespace

DNSProviderFactory EdgeDNSFactory(const BuiltinOptions& options) {
  return MakeFactory("edgedns", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    std::string host;
    EdgeGridCredentials creds;
    if (auto file = b.V.Get("AKAMAI_EDGERC")) {
      const std::string section = b.V.Or("AKAMAI_EDGERC_SECTION", "default");
      QV_ASSIGN_OR_RETURN(std::string text, ReadVariableFile("AKAMAI_EDGERC", *file));
      auto values = EdgercSection(text, section);
      if (!values) return Wrap("AKAMAI_EDGERC " + *file, std::move(values).error());
      for (const char* key : {"host", "client_token", "client_secret", "access_token"}) {
        if ((*values)[key].empty()) {
          return Error("AKAMAI_EDGERC " + *file + ": [" + section + "] has no " + key);
        }
      }
      host = (*values)["host"];
      creds = {(*values)["client_token"], (*values)["client_secret"], (*values)["access_token"]};
    } else {
      QV_ASSIGN_OR_RETURN(host, b.V.Require("AKAMAI_HOST"));
      QV_ASSIGN_OR_RETURN(creds.ClientToken, b.V.Require("AKAMAI_CLIENT_TOKEN"));
      QV_ASSIGN_OR_RETURN(creds.ClientSecret, b.V.Require("AKAMAI_CLIENT_SECRET"));
      QV_ASSIGN_OR_RETURN(creds.AccessToken, b.V.Require("AKAMAI_ACCESS_TOKEN"));
    }
    if (host.find("://") == std::string::npos) host = "https://" + host;
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "edgedns", "AKAMAI",
                                                        {.TTL = 120, .MinTTL = 1, .PropagationTimeout = 180,
                                                         .PollingInterval = 15}));
    settings.Api.SetErrorText(EdgeDNSErrorText);
    // Values read from the file are as secret as the variables.
    std::vector<std::string> secrets = b.Secrets;
    for (const auto& v : {creds.ClientSecret, creds.AccessToken, creds.ClientToken}) secrets.push_back(v);
    settings.Api.SetSecrets(std::move(secrets));
    return std::unique_ptr<DNSProvider>(std::make_unique<edgednsProvider>(
        WithoutTrailingSlash(b.BaseURL("edgedns", host)), std::move(creds), b.V.Or("AKAMAI_ACCOUNT_SWITCH_KEY", ""),
        std::move(settings), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
