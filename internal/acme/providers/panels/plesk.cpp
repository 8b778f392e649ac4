// Plesk through its XML API (one agent endpoint, one packet per call):
// the site of a zone, then DNS records added, listed and deleted. Follows
// docs.plesk.com "XML API" ("XML API Request Structure": POST to
// /enterprise/control/agent.php with HTTP_AUTH_LOGIN and HTTP_AUTH_PASSWD;
// "Managing Sites (Domains)" > "Retrieving Information About Sites" (site
// get by name); "Managing DNS" > "Adding DNS Records", "Retrieving DNS
// Records", "Deleting DNS Records" (add_rec, get_rec and del_rec with
// site-id); "XML API Error Codes" (the system packet and result errors,
// sent with HTTP 200). Records take the zone's TTL: add_rec has no TTL.

#include <sstream>

#include <pugixml.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/panels.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

// Plesk's error code for an object that does not exist.
constexpr std::string_view kPleskNoObject = "1013";

using PleskDoc = std::unique_ptr<pugi::xml_document>;

struct PleskResult {
  pugi::xml_node Node;
  bool OK = false;
  std::string Code, Text;
};

std::string PleskText(pugi::xml_node n, const char* child) { return n.child(child).text().as_string(); }

class pleskProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto site, FindSite(ctx, ch.FQDN));
    pugi::xml_document req;
    auto add = req.append_child("packet").append_child("dns").append_child("add_rec");
    add.append_child("site-id").text().set(site.second.c_str());
    add.append_child("type").text().set("TXT");
    add.append_child("host").text().set(RelativeName(Dotless(ch.FQDN), site.first).c_str());
    add.append_child("value").text().set(ch.Value.c_str());
    QV_ASSIGN_OR_RETURN(auto doc, Call(ctx, "create record", req));
    QV_ASSIGN_OR_RETURN(auto results, Results("create record", doc->child("packet").child("dns").child("add_rec")));
    if (results.size() != 1 || !results[0].OK) return Refused("create record", results);
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto site, FindSite(ctx, ch.FQDN));
    pugi::xml_document req;
    auto get = req.append_child("packet").append_child("dns").append_child("get_rec");
    get.append_child("filter").append_child("site-id").text().set(site.second.c_str());
    QV_ASSIGN_OR_RETURN(auto doc, Call(ctx, "list records", req));
    QV_ASSIGN_OR_RETURN(auto results, Results("list records", doc->child("packet").child("dns").child("get_rec")));
    std::vector<std::string> ours;
    for (const auto& r : results) {
      if (!r.OK) {
        if (r.Code == kPleskNoObject) continue;
        return Refused("list records", {r});
      }
      auto data = r.Node.child("data");
      if (PleskText(data, "type") != "TXT" || PleskText(data, "value") != ch.Value ||
          Dotless(PleskText(data, "host")) != Dotless(ch.FQDN)) {
        continue;
      }
      std::string id = PleskText(r.Node, "id");
      if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
        return api_.Fail("list records", "a record has no numeric id");
      }
      ours.push_back(id);
    }
    for (const auto& id : ours) {
      pugi::xml_document del;
      del.append_child("packet").append_child("dns").append_child("del_rec").append_child("filter").append_child("id").text().set(
          id.c_str());
      QV_ASSIGN_OR_RETURN(auto answer, Call(ctx, "delete record", del));
      QV_ASSIGN_OR_RETURN(auto deleted, Results("delete record", answer->child("packet").child("dns").child("del_rec")));
      for (const auto& r : deleted) {
        if (!r.OK && r.Code != kPleskNoObject) return Refused("delete record", {r});
      }
    }
    return Ok();
  }

 private:
  // The site whose name is the longest zone of fqdn: its name and id.
  Result<std::pair<std::string, std::string>> FindSite(const base::Context& ctx, std::string_view fqdn) const {
    for (const auto& candidate : ZoneCandidates(fqdn)) {
      pugi::xml_document req;
      auto get = req.append_child("packet").append_child("site").append_child("get");
      get.append_child("filter").append_child("name").text().set(candidate.c_str());
      get.append_child("dataset").append_child("gen_info");
      QV_ASSIGN_OR_RETURN(auto doc, Call(ctx, "find site", req));
      QV_ASSIGN_OR_RETURN(auto results, Results("find site", doc->child("packet").child("site").child("get")));
      if (results.size() == 1 && !results[0].OK && results[0].Code == kPleskNoObject) continue;
      if (results.size() != 1 || !results[0].OK) return Refused("find site", results);
      std::string id = PleskText(results[0].Node, "id");
      if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
        return api_.Fail("find site", "the answer names no site id");
      }
      return std::pair{candidate, id};
    }
    return api_.Fail("find site", "no site of this account holds " + Dotless(fqdn));
  }

  // Sends packet; the answer as a document, refused when Plesk reports a
  // system error or the answer is no plain XML.
  Result<PleskDoc> Call(const base::Context& ctx, std::string_view step, const pugi::xml_document& packet) const {
    std::ostringstream body;
    packet.save(body, "", pugi::format_raw);
    httpc::Request req;
    req.Method = "POST";
    req.URL = base_ + "/enterprise/control/agent.php";
    req.Header.emplace_back("Content-Type", "text/xml");
    req.Body = body.str();
    QV_ASSIGN_OR_RETURN(auto res, api_.Expect2xx(ctx, step, std::move(req)));
    // Entities are never expanded and a document type is never read: an
    // answer that declares them is no answer of Plesk's.
    if (res.Body.find("<!DOCTYPE") != std::string::npos || res.Body.find("<!ENTITY") != std::string::npos) {
      return api_.Fail(step, "the answer declares a document type or entities, which Plesk never sends");
    }
    auto doc = std::make_unique<pugi::xml_document>();
    if (!doc->load_buffer(res.Body.data(), res.Body.size(), pugi::parse_default) ||
        !doc->child("packet")) {
      return api_.Fail(step, "the answer is no XML packet: " + BodySnippet(res.Body));
    }
    if (auto sys = doc->child("packet").child("system")) {
      std::string code = PleskText(sys, "errcode");
      return api_.Fail(step, "Plesk refused the request: " + BodySnippet(PleskText(sys, "errtext")) +
                                 (code.empty() ? "" : " (" + BodySnippet(code) + ")"));
    }
    return doc;
  }

  // The result elements of an operation's answer.
  Result<std::vector<PleskResult>> Results(std::string_view step, pugi::xml_node op) const {
    std::vector<PleskResult> out;
    for (auto r : op.children("result")) {
      out.push_back({.Node = r, .OK = PleskText(r, "status") == "ok", .Code = PleskText(r, "errcode"),
                     .Text = PleskText(r, "errtext")});
    }
    if (out.empty()) return api_.Fail(step, "the answer holds no result");
    return out;
  }

  Error Refused(std::string_view step, const std::vector<PleskResult>& results) const {
    for (const auto& r : results) {
      if (!r.OK) return api_.Fail(step, BodySnippet(r.Text) + (r.Code.empty() ? "" : " (" + BodySnippet(r.Code) + ")"));
    }
    return api_.Fail(step, "the answer holds " + std::to_string(results.size()) + " results where one was expected");
  }
};

}  // namespace

DNSProviderFactory PleskFactory(const BuiltinOptions& options) {
  return MakeFactory("plesk", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string base, ServerURL(b, "plesk", "PLESK_SERVER_BASE_URL"));
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("PLESK_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("PLESK_PASSWORD"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "plesk", "PLESK", {.TTL = 300}));
    settings.Api.SetHeader("HTTP_AUTH_LOGIN", user);
    settings.Api.SetHeader("HTTP_AUTH_PASSWD", password);
    return std::unique_ptr<DNSProvider>(std::make_unique<pleskProvider>(std::move(base), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
