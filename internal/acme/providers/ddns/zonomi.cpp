// Zonomi's DNS API (https://zonomi.com/app/dns/dyndns.jsp), which
// RimuHosting runs too: one GET per request with action SET, QUERY or
// DELETE, the record's name, type and value, and the api_key; answers in
// XML. The SETs of one request make up the whole set of values of a name
// and type, so adding or removing one value rewrites the set read just
// before. The key can only travel in the query, so errors name the address
// by scheme and host alone.

#include <pugixml.hpp>

#include <algorithm>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kZonomiAPI = "https://zonomi.com/app/dns/dyndns.jsp";

// The error text of an answer (an <error> element anywhere, as the API
// reports refusals), or empty.
std::string JSPErrorText(const pugi::xml_document& doc) {
  auto err = doc.select_node("//error");
  return err ? std::string(base::TrimSpace(err.node().child_value())) : std::string();
}

class jspProvider final : public DNSProvider {
 public:
  jspProvider(std::string url, std::string key, int ttl, PropagationTiming timing, API api)
      : url_(std::move(url)), key_(std::move(key)), ttl_(ttl), timing_(timing), api_(std::move(api)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    std::string name = Dotless(ch.FQDN);
    QV_ASSIGN_OR_RETURN(auto values, Query(ctx, name));
    if (std::find(values.begin(), values.end(), ch.Value) != values.end()) return Ok();
    values.push_back(ch.Value);
    return Write(ctx, "set TXT records", name, values);
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    std::string name = Dotless(ch.FQDN);
    QV_ASSIGN_OR_RETURN(auto values, Query(ctx, name));
    auto gone = std::remove(values.begin(), values.end(), ch.Value);
    if (gone == values.end()) return Ok();
    values.erase(gone, values.end());
    return Write(ctx, "remove TXT record", name, values);
  }

  PropagationTiming Timing() const override { return timing_; }

 private:
  Result<std::unique_ptr<pugi::xml_document>> Call(const base::Context& ctx, std::string_view step, FormFields fields) {
    fields.emplace_back("api_key", key_);
    QV_ASSIGN_OR_RETURN(auto res, api_.Expect2xx(ctx, step, QueryRequest(url_, fields)));
    if (IsHTMLAnswer(res)) return api_.Fail(step, "the answer is a web page, not the API's: " + BodySnippet(res.Body));
    auto doc = std::make_unique<pugi::xml_document>();
    if (!doc->load_buffer(res.Body.data(), res.Body.size(), pugi::parse_default, pugi::encoding_utf8) ||
        !doc->child("dnsapi_result")) {
      return api_.Fail(step, "the answer is no DNS API result: " + BodySnippet(res.Body));
    }
    if (auto why = JSPErrorText(*doc); !why.empty()) return api_.Fail(step, "refused: " + BodySnippet(why));
    return doc;
  }

  // The TXT values at name.
  Result<std::vector<std::string>> Query(const base::Context& ctx, const std::string& name) {
    QV_ASSIGN_OR_RETURN(auto doc, Call(ctx, "list TXT records", {{"action", "QUERY"}, {"name", name}}));
    std::vector<std::string> out;
    for (const auto& r : doc->select_nodes("//record")) {
      auto n = r.node();
      if (base::EqualFoldASCII(n.attribute("type").value(), "TXT") && Dotless(n.attribute("name").value()) == name) {
        out.push_back(Unquoted(n.attribute("content").value()));
      }
    }
    return out;
  }

  Result<void> Write(const base::Context& ctx, std::string_view step, const std::string& name,
                     const std::vector<std::string>& values) {
    FormFields fields;
    if (values.empty()) {
      fields = {{"action", "DELETE"}, {"name", name}, {"type", "TXT"}};
    } else {
      for (std::size_t i = 0; i < values.size(); i++) {
        std::string n = "[" + std::to_string(i + 1) + "]";
        fields.insert(fields.end(), {{"action" + n, "SET"}, {"name" + n, name}, {"type" + n, "TXT"},
                                     {"value" + n, values[i]}, {"ttl" + n, std::to_string(ttl_)}});
      }
    }
    QV_RETURN_IF_ERROR(Call(ctx, step, std::move(fields)));
    return Ok();
  }

  std::string url_, key_;
  int ttl_;
  PropagationTiming timing_;
  API api_;
};

}  // namespace

DNSProviderFactory DynDNSJSPFactory(std::string_view code, std::string_view prefix_view, std::string_view url,
                                    const BuiltinOptions& options) {
  return MakeFactory(code, options,
                     [code = std::string(code), prefix = std::string(prefix_view),
                      url = std::string(url)](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
                       QV_ASSIGN_OR_RETURN(std::string key, b.V.Require(prefix + "_API_KEY"));
                       QV_ASSIGN_OR_RETURN(int ttl, b.V.Int(prefix + "_TTL", 3600));
                       QV_ASSIGN_OR_RETURN(auto timeout, b.V.Seconds(prefix + "_HTTP_TIMEOUT", 30));
                       QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, prefix, 60, 2));
                       API api(code, timeout);
                       api.SetSecrets(b.Secrets);
                       api.SetErrorText([](const httpc::Response& res) {
                         pugi::xml_document doc;
                         doc.load_buffer(res.Body.data(), res.Body.size());
                         return JSPErrorText(doc);
                       });
                       return std::unique_ptr<DNSProvider>(
                           std::make_unique<jspProvider>(b.BaseURL(code, url), key, ttl, timing, std::move(api)));
                     });
}

DNSProviderFactory ZonomiFactory(const BuiltinOptions& options) {
  return DynDNSJSPFactory("zonomi", "ZONOMI", kZonomiAPI, options);
}

}  // namespace quorvane::acme::providers
