// ZoneEdit through its dynamic TXT URLs (https://www.zoneedit.com/doc/):
// txt-create.php and txt-delete.php with the host and the value, signed in
// by Basic auth as the user with the dynamic token. The answer is one
// element, SUCCESS or ERROR, whose TEXT says what happened.

#include <pugixml.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {
namespace {

Result<void> ZoneEditAnswer(const API& api, std::string_view step, const httpc::Response& res) {
  pugi::xml_document doc;
  if (!doc.load_buffer(res.Body.data(), res.Body.size())) {
    return api.Fail(step, "unexpected answer: " + BodySnippet(res.Body));
  }
  auto first = doc.first_child();
  if (std::string_view(first.name()) == "SUCCESS" && !first.next_sibling()) return Ok();
  if (std::string_view(first.name()) == "ERROR") {
    return api.Fail(step, "refused: " + BodySnippet(first.attribute("TEXT").value()) + " (" +
                              BodySnippet(first.attribute("CODE").value()) + ")");
  }
  return api.Fail(step, "unexpected answer: " + BodySnippet(res.Body));
}

}  // namespace

DNSProviderFactory ZoneEditFactory(const BuiltinOptions& options) {
  return MakeFactory("zoneedit", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("ZONEEDIT_USER"));
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("ZONEEDIT_AUTH_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "ZONEEDIT", 60, 2));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "zoneedit", "ZONEEDIT", 30));
    api.SetHeader("Authorization", BasicAuth(user, token));
    std::string base = b.BaseURL("zoneedit", "https://dynamic.zoneedit.com");
    UpdateService service{
        .Words = {},
        .Request = [base](const DNSChallenge& ch, UpdateKind kind) -> Result<httpc::Request> {
          return QueryRequest(base + (kind == UpdateKind::Set ? "/txt-create.php" : "/txt-delete.php"),
                              {{"host", Dotless(ch.FQDN)}, {"rdata", ch.Value}});
        },
        .Check = ZoneEditAnswer,
    };
    return NewUpdateProvider(std::move(service), timing, std::move(api));
  });
}

}  // namespace quorvane::acme::providers
