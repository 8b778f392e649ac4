// Infoblox NIOS through its WAPI: TXT records (object record:txt) created
// in a DNS view and deleted by their object reference. Follows the WAPI
// documentation the grid serves at /wapidoc ("Transport and
// Authentication": HTTPS with basic authentication; "Object Reference";
// "Methods": GET with _paging, _max_results, _return_as_object and
// _page_id, POST, DELETE; "Error Handling": Error, code and text; the
// record:txt object: name, text, ttl, use_ttl, view).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/panels.h"
#include "acme/providers/records.h"
#include "base/hostport.h"

namespace quorvane::acme::providers {
namespace {

constexpr int kInfobloxPage = 100;

std::string InfobloxErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  std::string text = StringAt(j, "text");
  return text.empty() ? StringAt(j, "Error") : text;
}

class infobloxProvider final : public RESTProvider {
 public:
  infobloxProvider(std::string base, RESTSettings settings, std::string view)
      : RESTProvider(std::move(base), std::move(settings)), view_(std::move(view)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    nlohmann::json body = {{"name", Dotless(ch.FQDN)}, {"text", ch.Value}, {"ttl", ttl_}, {"use_ttl", true},
                           {"view", view_}};
    QV_ASSIGN_OR_RETURN(auto ref, CreateRecord(ctx, api_, JSONRequest("POST", base_ + "/record:txt", body)));
    if (!ref.is_string()) return api_.Fail("create record", "the answer names no object: " + Shown(ref));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    const std::string first = base_ + "/record:txt?name=" + URLEscape(Dotless(ch.FQDN)) + "&view=" + URLEscape(view_) +
                              "&_paging=1&_return_as_object=1&_max_results=" + std::to_string(kInfobloxPage);
    QV_ASSIGN_OR_RETURN(auto items, ListPages(ctx, api_, "list records", first,
                                              [&](const base::Context& c, const std::string& url) -> Result<Page> {
                                                QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, "list records", Get(url)));
                                                QV_ASSIGN_OR_RETURN(auto result, ArrayAt(api_, "list records", j, "result", "records"));
                                                Page p{.Items = std::move(result), .Next = std::nullopt};
                                                if (auto id = StringAt(j, "next_page_id"); !id.empty()) {
                                                  p.Next = first + "&_page_id=" + URLEscape(id);
                                                }
                                                return p;
                                              }));
    for (const auto& r : items) {
      if (!r.is_object()) return api_.Fail("list records", "a record is no object: " + Shown(r));
      if (StringAt(r, "text") != ch.Value || Dotless(StringAt(r, "name")) != Dotless(ch.FQDN)) continue;
      QV_ASSIGN_OR_RETURN(std::string path, RefPath(StringAt(r, "_ref")));
      QV_RETURN_IF_ERROR(DeleteRecordByID(ctx, api_, base_ + "/" + path));
    }
    return Ok();
  }

 private:
  // An object reference as a path below the WAPI: "record:txt/<id>:<name>/<view>",
  // each segment escaped; anything else is refused rather than sent.
  Result<std::string> RefPath(const std::string& ref) const {
    if (!ref.starts_with("record:txt/")) return api_.Fail("delete record", "not a TXT record reference: " + BodySnippet(ref));
    std::string out;
    std::size_t at = 0;
    while (at <= ref.size()) {
      auto slash = ref.find('/', at);
      std::string seg = ref.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      if (seg.empty() || seg == "." || seg == "..") {
        return api_.Fail("delete record", "not a TXT record reference: " + BodySnippet(ref));
      }
      if (!out.empty()) out += "/";
      out += seg == "record:txt" ? seg : URLEscape(seg);
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    return out;
  }

  std::string view_;
};

}  // namespace

DNSProviderFactory InfobloxFactory(const BuiltinOptions& options) {
  return MakeFactory("infoblox", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("INFOBLOX_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("INFOBLOX_PASSWORD"));
    auto parsed_port = base::ParsePort(b.V.Or("INFOBLOX_PORT", "443"));
    if (!parsed_port) return Error("infoblox: INFOBLOX_PORT: not a port number");
    int port = *parsed_port;
    // The grid manager's host name, or an address with scheme and port.
    QV_ASSIGN_OR_RETURN(std::string root, ServerFromHost(b, "infoblox", "INFOBLOX_HOST", port));
    std::string version = b.V.Or("INFOBLOX_WAPI_VERSION", "2.11");
    if (version.find_first_not_of("0123456789.") != std::string::npos) {
      return Error("infoblox: INFOBLOX_WAPI_VERSION: not a version number such as 2.11");
    }
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "infoblox", "INFOBLOX", {.TTL = 120}));
    QV_RETURN_IF_ERROR(ApplyTLS(b, "infoblox", settings.Api, "INFOBLOX_SSL_VERIFY", /*var_verifies=*/true,
                                "INFOBLOX_CA_CERTIFICATE"));
    settings.Api.SetBasicAuth(user, password);
    settings.Api.SetErrorText(InfobloxErrorText);
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) -> std::string {
      if (!j.is_object() || !j.contains("Error")) return "";
      std::string text = StringAt(j, "text");
      return text.empty() ? Shown(j) : text;
    });
    return std::unique_ptr<DNSProvider>(std::make_unique<infobloxProvider>(
        root + "/wapi/v" + version, std::move(settings), b.V.Or("INFOBLOX_DNS_VIEW", "External")));
  });
}

}  // namespace quorvane::acme::providers
