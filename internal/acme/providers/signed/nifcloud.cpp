// NIFCLOUD DNS (API 2012-12-12N2013-12-16): hosted zones and record sets
// as XML, every request signed with signature version 3 (HMAC-SHA1 of its
// date). Follows the provider's pages "シグネチャーについて"
// (docs.nifcloud.com/api/signature.htm: X-Nifty-Date, X-Nifty-Authorization
// "NIFTY3-HTTPS NiftyAccessKeyId=...,Algorithm=...,Signature=..."), "DNS:
// 共通リクエスト・レスポンス" (pfs.nifcloud.com/api/dns/request.htm: text/xml
// bodies), "GetHostedZone" (the zone ID is its name; NoSuchHostedZone with
// 404), and the DNS API model its official SDK publishes (nifcloud-sdk-python,
// data/dns/2012-12-12N2013-12-16/service-2.json) for ListResourceRecordSets
// (name, type, identifier, maxitems; IsTruncated, NextRecordName,
// NextRecordType, NextRecordIdentifier) and ChangeResourceRecordSets
// (ChangeBatch/Changes/Change with CREATE or DELETE).

#include <pugixml.hpp>

#include <sstream>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/signed.h"
#include "acme/providers/signing.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kNifcloudAPI = "https://dns.api.nifcloud.com";
constexpr std::string_view kNifcloudVersion = "/2012-12-12N2013-12-16";
constexpr std::string_view kNifcloudNamespace = "https://route53.amazonaws.com/doc/2012-12-12/";

// "<message> (<code>)" of an ErrorResponse; empty for any other body.
std::string NifcloudErrorText(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return "";
  auto err = doc.child("ErrorResponse").child("Error");
  if (!err) return "";
  const std::string code = err.child_value("Code");
  const std::string msg = err.child_value("Message");
  if (code.empty()) return msg;
  return msg.empty() ? code : msg + " (" + code + ")";
}

class nifcloudProvider final : public RESTProvider {
 public:
  nifcloudProvider(std::string base, RESTSettings settings) : RESTProvider(std::move(base), std::move(settings)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto doc, Change(ctx, "create record", zone, "CREATE", Dotless(ch.FQDN), ttl_, ch.Value));
    if (std::string_view(doc->child("ChangeResourceRecordSetsResponse").child("ChangeInfo").child_value("Id")).empty()) {
      return api_.Fail("create record", "the answer names no change");
    }
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string name = Dotless(ch.FQDN);
    QV_ASSIGN_OR_RETURN(auto sets, ListTXT(ctx, zone, name));
    for (const auto& set : sets) {
      bool ours = false;
      for (const auto& v : set["Values"]) ours = ours || v.get<std::string>() == ch.Value;
      if (!ours) continue;
      // Only our value goes: the others at the name stay as they are.
      QV_ASSIGN_OR_RETURN(auto doc, Change(ctx, "delete record", zone, "DELETE", set["Name"].get<std::string>(),
                                           set["TTL"].get<int>(), ch.Value));
      (void)doc;
    }
    return Ok();
  }

 private:
  using XMLDoc = std::unique_ptr<pugi::xml_document>;

  std::string ZonePath(std::string_view zone) const {
    return std::string(kNifcloudVersion) + "/hostedzone/" + URLEscape(zone);
  }

  // The XML of a 2xx answer; an ErrorResponse in it fails as a refusal.
  Result<XMLDoc> Checked(std::string_view step, const httpc::Response& res) const {
    if (res.Status < 200 || res.Status > 299) return api_.StatusError(step, res);
    auto doc = std::make_unique<pugi::xml_document>();
    if (!doc->load_buffer(res.Body.data(), res.Body.size()) || !doc->document_element()) {
      return api_.Fail(step, "the answer is no XML: " + BodySnippet(res.Body));
    }
    if (doc->child("ErrorResponse")) {
      return api_.Fail(step, "the provider refused: " + BodySnippet(NifcloudErrorText(res.Body)));
    }
    return doc;
  }

  Result<XMLDoc> Call(const base::Context& ctx, std::string_view step, std::string method, const std::string& path,
                      std::string body = "") const {
    httpc::Request req;
    req.Method = std::move(method);
    req.URL = base_ + path;
    if (!body.empty()) {
      req.Header.emplace_back("Content-Type", "text/xml");
      req.Body = std::move(body);
    }
    QV_ASSIGN_OR_RETURN(auto res, api_.Send(ctx, step, std::move(req)));
    return Checked(step, res);
  }

  // The zone ID is the zone's name, so each candidate is asked for directly.
  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    return FindZoneByName(ctx, api_, fqdn, [&](const base::Context& c, const std::string& z) -> Result<bool> {
      httpc::Request req;
      req.Method = "GET";
      req.URL = base_ + ZonePath(z);
      QV_ASSIGN_OR_RETURN(auto res, api_.Send(c, "find zone", std::move(req)));
      if (res.Status == 404) return false;
      QV_ASSIGN_OR_RETURN(auto doc, Checked("find zone", res));
      const std::string named = doc->child("GetHostedZoneResponse").child("HostedZone").child_value("Name");
      if (Dotless(named) != z) return api_.Fail("find zone", "the answer names no hosted zone " + base::Quote(z));
      return true;
    });
  }

  // The TXT record sets at name; the listing starts at name and is
  // followed while its next entry is still at name.
  Result<std::vector<nlohmann::json>> ListTXT(const base::Context& ctx, const std::string& zone,
                                              const std::string& name) const {
    const std::string base_path = ZonePath(zone) + "/rrset?maxitems=100";
    auto fetch = [&](const base::Context& c, const std::string& cursor) -> Result<Page> {
      QV_ASSIGN_OR_RETURN(auto doc, Call(c, "list records", "GET", base_path + cursor));
      auto root = doc->child("ListResourceRecordSetsResponse");
      if (!root) return api_.Fail("list records", "the answer lists no record sets");
      Page p;
      for (auto rs : root.child("ResourceRecordSets").children("ResourceRecordSet")) {
        if (Dotless(rs.child_value("Name")) != name || std::string_view(rs.child_value("Type")) != "TXT") continue;
        nlohmann::json values = nlohmann::json::array();
        for (auto rr : rs.child("ResourceRecords").children("ResourceRecord")) {
          values.push_back(Unquoted(rr.child_value("Value")));
        }
        p.Items.push_back({{"Name", rs.child_value("Name")}, {"TTL", rs.child("TTL").text().as_int(ttl_)},
                           {"Values", std::move(values)}});
      }
      if (std::string_view(root.child_value("IsTruncated")) == "true" &&
          Dotless(root.child_value("NextRecordName")) == name) {
        std::string next = "&name=" + URLEscape(root.child_value("NextRecordName")) +
                           "&type=" + URLEscape(root.child_value("NextRecordType"));
        if (const std::string id = root.child_value("NextRecordIdentifier"); !id.empty()) {
          next += "&identifier=" + URLEscape(id);
        }
        p.Next = std::move(next);
      }
      return p;
    };
    return ListPages(ctx, api_, "list records", "&name=" + URLEscape(name) + "&type=TXT", fetch);
  }

  Result<XMLDoc> Change(const base::Context& ctx, std::string_view step, const std::string& zone,
                        std::string_view action, const std::string& name, int ttl, const std::string& value) const {
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto root = doc.append_child("ChangeResourceRecordSetsRequest");
    root.append_attribute("xmlns") = std::string(kNifcloudNamespace).c_str();
    auto batch = root.append_child("ChangeBatch");
    auto change = batch.append_child("Changes").append_child("Change");
    change.append_child("Action").text() = std::string(action).c_str();
    auto rs = change.append_child("ResourceRecordSet");
    rs.append_child("Name").text() = name.c_str();
    rs.append_child("Type").text() = "TXT";
    rs.append_child("TTL").text() = ttl;
    rs.append_child("ResourceRecords").append_child("ResourceRecord").append_child("Value").text() = value.c_str();
    std::ostringstream body;
    doc.save(body, "", pugi::format_raw);
    return Call(ctx, step, "POST", ZonePath(zone) + "/rrset", body.str());
  }
};

}  // namespace

DNSProviderFactory NifcloudFactory(const BuiltinOptions& options) {
  return MakeFactory("nifcloud", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("NIFCLOUD_ACCESS_KEY_ID"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("NIFCLOUD_SECRET_ACCESS_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "nifcloud", "NIFCLOUD", {.TTL = 120}));
    const base::Clock& clock = b.Clock;
    settings.Api.SetSigner([key, secret, &clock](httpc::Request& req) {
      const std::string date = HTTPDate(clock.Now());
      req.Header.emplace_back("X-Nifty-Date", date);
      req.Header.emplace_back("X-Nifty-Authorization", NifcloudAuthorization(key, secret, date));
    });
    settings.Api.SetErrorText([](const httpc::Response& res) { return NifcloudErrorText(res.Body); });
    const auto now = [&clock] { return clock.Now(); };
    settings.Api.SetTimeRefusal([now](const httpc::Response& res) {
      if (res.Status != 400 && res.Status != 403) return false;
      return NifcloudErrorText(res.Body).ends_with("(RequestExpired)") ||
             DateFarFrom(res, now(), std::chrono::minutes(5));
    });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<nifcloudProvider>(b.BaseURL("nifcloud", kNifcloudAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
