// RU-CENTER (nic.ru) DNS hosting with a token of its OAuth 2.0 server.
// Follows nic.ru/help "OAuth-server" (the application's client_id and
// client_secret, the password grant with the account's agreement number
// and password, the scope of the DNS hosting API) and "API of DNS
// hosting. For DNS-master and Secondary services" (3.2.2 the zones of a
// service; 4.5.1 PUT .../zones/<zone>/records with an XML rr-list; 4.5.2
// the records of a zone; 4.5.3 DELETE .../records/<rr id>; 4.3.1 POST
// .../zones/<zone>/commit, which puts the changes on the DNS servers;
// answers as <response><status>success|fail</status>, errors as
// <errors><error code="...">).

#include <sstream>

#include <pugixml.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/identity.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kNicRu = "https://api.nic.ru";

// "<text> (<code>)" of every <error> in an answer; empty when it has none.
std::string NicRuErrors(const pugi::xml_node& response) {
  std::string out;
  for (auto e : response.child("errors").children("error")) {
    if (!out.empty()) out += "; ";
    out += e.text().get();
    if (auto code = e.attribute("code")) out += std::string(" (") + code.value() + ")";
  }
  return out;
}

// The answer as a document, or nullopt when it is no plain XML response.
// Documents with a type or entities are refused unread: the API sends none.
std::unique_ptr<pugi::xml_document> NicRuDocument(std::string_view body) {
  if (body.find("<!DOCTYPE") != std::string_view::npos || body.find("<!ENTITY") != std::string_view::npos) return nullptr;
  auto doc = std::make_unique<pugi::xml_document>();
  if (!doc->load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8) || !doc->child("response")) {
    return nullptr;
  }
  return doc;
}

class nicruProvider final : public BearerRESTProvider {
 public:
  nicruProvider(std::string base, RESTSettings settings, API auth, std::string user, std::string password,
                std::string client_id, std::string secret, std::string service, const base::Clock& clock)
      : BearerRESTProvider(std::move(base), std::move(settings), clock), auth_(std::move(auth)), user_(std::move(user)),
        password_(std::move(password)), client_id_(std::move(client_id)), secret_(std::move(secret)),
        service_(std::move(service)) {}

 protected:
  Result<IdentityToken> SignIn(const base::Context& ctx) override {
    QV_ASSIGN_OR_RETURN(auto grant, PasswordGrant(ctx, auth_, "get token", base_ + "/oauth/token", user_, password_,
                                                  {{"client_id", client_id_},
                                                   {"client_secret", secret_},
                                                   {"scope", ".+:/dns-master/.+"}},
                                                  clock_));
    return FromGrant(grant);
  }

  Result<void> Change(const base::Context& ctx, const API& api, const DNSChallenge& ch, bool add) override {
    const std::string service = base_ + "/dns-master/services/" + URLEscape(service_);
    QV_ASSIGN_OR_RETURN(auto zones_doc, Call(ctx, api, "find zone", Get(service + "/zones")));
    std::vector<std::string> names;
    for (auto z : zones_doc->child("response").child("data").children("zone")) names.push_back(z.attribute("name").value());
    QV_ASSIGN_OR_RETURN(std::string zone, FindZoneInListing(api, ch.FQDN, names));
    std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    if (rel.empty()) rel = "@";
    const std::string records = service + "/zones/" + URLEscape(zone) + "/records";

    QV_ASSIGN_OR_RETURN(auto listed, Call(ctx, api, "list records", Get(records)));
    std::vector<std::string> ours;
    for (auto rr : listed->child("response").child("data").child("zone").children("rr")) {
      if (std::string_view(rr.child_value("type")) != "TXT" || Dotless(rr.child_value("name")) != rel) continue;
      bool match = false;
      for (auto s : rr.child("txt").children("string")) match = match || s.text().get() == ch.Value;
      if (!match) continue;
      std::string id = rr.attribute("id").value();
      if (id.empty()) return api.Fail("list records", "a record without id");
      ours.push_back(id);
    }
    if (add == !ours.empty()) return Ok();
    if (add) {
      pugi::xml_document req;
      auto rr = req.append_child("request").append_child("rr-list").append_child("rr");
      rr.append_child("name").text().set(rel.c_str());
      rr.append_child("ttl").text().set(ttl_);
      rr.append_child("type").text().set("TXT");
      rr.append_child("txt").append_child("string").text().set(ch.Value.c_str());
      std::ostringstream body;
      req.save(body, "", pugi::format_raw);
      httpc::Request put;
      put.Method = "PUT";
      put.URL = records;
      put.Header.emplace_back("Content-Type", "text/xml");
      put.Body = body.str();
      QV_RETURN_IF_ERROR(Call(ctx, api, "create record", std::move(put)));
    } else {
      for (const auto& id : ours) {
        httpc::Request del;
        del.Method = "DELETE";
        del.URL = records + "/" + URLEscape(id);
        QV_RETURN_IF_ERROR(Call(ctx, api, "delete record", std::move(del)));
      }
    }
    httpc::Request commit;
    commit.Method = "POST";
    commit.URL = service + "/zones/" + URLEscape(zone) + "/commit";
    QV_RETURN_IF_ERROR(Call(ctx, api, "commit zone", std::move(commit)));
    return Ok();
  }

 private:
  // Sends req; a 2xx answer must be a response with status success.
  Result<std::unique_ptr<pugi::xml_document>> Call(const base::Context& ctx, const API& api, std::string_view step,
                                                   httpc::Request req) const {
    QV_ASSIGN_OR_RETURN(auto res, api.Expect2xx(ctx, step, std::move(req)));
    auto doc = NicRuDocument(res.Body);
    if (!doc) return api.Fail(step, "the answer is no XML response: " + BodySnippet(res.Body));
    auto response = doc->child("response");
    if (std::string_view(response.child_value("status")) != "success") {
      std::string why = NicRuErrors(response);
      return api.Fail(step, "RU-CENTER refused the request: " + BodySnippet(why.empty() ? response.child_value("status") : why));
    }
    return doc;
  }

  API auth_;
  std::string user_, password_, client_id_, secret_, service_;
};

}  // namespace

DNSProviderFactory NicRuFactory(const BuiltinOptions& options) {
  return MakeFactory("nicru", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("NICRU_USER"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("NICRU_PASSWORD"));
    QV_ASSIGN_OR_RETURN(std::string client_id, b.V.Require("NICRU_SERVICE_ID"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("NICRU_SECRET"));
    QV_ASSIGN_OR_RETURN(std::string service, b.V.Require("NICRU_SERVICE_NAME"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "nicru", "NICRU",
                                                        {.TTL = 30, .PropagationTimeout = 600, .PollingInterval = 60}));
    API auth = settings.Api;
    auth.SetErrorText(OAuthErrorText);
    settings.Api.SetErrorText([](const httpc::Response& res) {
      auto doc = NicRuDocument(res.Body);
      return doc ? NicRuErrors(doc->child("response")) : std::string();
    });
    // The password and the application's secret travel in the token
    // request's body only.
    return std::unique_ptr<DNSProvider>(std::make_unique<nicruProvider>(
        b.BaseURL("nicru", kNicRu), std::move(settings), std::move(auth), std::move(user), std::move(password),
        std::move(client_id), std::move(secret), std::move(service), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
