// Mail-in-a-Box's admin API: custom DNS records per name and type, TXT
// values added by POST and removed by DELETE naming the value. Follows
// mailinabox.email/api-docs.html ("DNS" > "Custom DNS": GET, POST and
// DELETE /admin/dns/custom/{qname}/{rtype}, the value as the request
// body; HTTP basic authentication with the administrator's e-mail
// address and password).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/panels.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

class mailinaboxProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(bool there, Holds(ctx, "list records", ch));
    if (!there) {
      QV_RETURN_IF_ERROR(Send(ctx, "create record", "POST", ch));
    }
    // The answer is free text: the listing tells whether it worked.
    QV_ASSIGN_OR_RETURN(bool made, Holds(ctx, "confirm record", ch));
    if (!made) return api_.Fail("confirm record", "the value is not listed after it was added");
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(bool there, Holds(ctx, "list records", ch));
    if (!there) return Ok();
    QV_RETURN_IF_ERROR(Send(ctx, "delete record", "DELETE", ch));
    QV_ASSIGN_OR_RETURN(bool left, Holds(ctx, "confirm record", ch));
    if (left) return api_.Fail("confirm record", "the value is still listed after it was deleted");
    return Ok();
  }

 private:
  std::string URL(const DNSChallenge& ch) const { return base_ + "/admin/dns/custom/" + URLEscape(Dotless(ch.FQDN)) + "/TXT"; }

  Result<bool> Holds(const base::Context& ctx, std::string_view step, const DNSChallenge& ch) const {
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, step, Get(URL(ch))));
    if (!j.is_array()) return api_.Fail(step, "the answer is no list of records: " + Shown(j));
    for (const auto& r : j) {
      if (!r.is_object()) return api_.Fail(step, "a record is no object: " + Shown(r));
      if (Dotless(StringAt(r, "qname")) == Dotless(ch.FQDN) && StringAt(r, "rtype") == "TXT" &&
          StringAt(r, "value") == ch.Value) {
        return true;
      }
    }
    return false;
  }

  Result<void> Send(const base::Context& ctx, std::string_view step, std::string method, const DNSChallenge& ch) const {
    httpc::Request req;
    req.Method = std::move(method);
    req.URL = URL(ch);
    req.Header.emplace_back("Content-Type", "text/plain");
    req.Body = ch.Value;
    QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, step, std::move(req)));
    return Ok();
  }
};

}  // namespace

DNSProviderFactory MailInABoxFactory(const BuiltinOptions& options) {
  return MakeFactory("mailinabox", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string base, ServerURL(b, "mailinabox", "MAILINABOX_BASE_URL"));
    QV_ASSIGN_OR_RETURN(std::string email, b.V.Require("MAILINABOX_EMAIL"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("MAILINABOX_PASSWORD"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "mailinabox", "MAILINABOX",
                                                        {.PropagationTimeout = 120, .PollingInterval = 4}));
    settings.Api.SetBasicAuth(email, password);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "reason", "status"); });
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) -> std::string {
      if (!j.is_object()) return "";
      std::string status = StringAt(j, "status");
      return status == "error" || status == "invalid" ? StringAt(j, "reason") + " (" + status + ")" : "";
    });
    return std::unique_ptr<DNSProvider>(std::make_unique<mailinaboxProvider>(std::move(base), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
