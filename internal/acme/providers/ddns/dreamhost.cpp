// DreamHost through its API (https://help.dreamhost.com/hc/en-us/articles/217560167-API-overview,
// DNS commands: .../217555707-DNS-API-commands): one GET per command with
// key, cmd (dns-add_record, dns-remove_record), record, type and value,
// answered in JSON with result "success" or "error". The key travels in the
// query only, so errors name the address by scheme and host alone.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {
namespace {

class dreamhostProvider final : public DNSProvider {
 public:
  dreamhostProvider(std::string url, std::string key, PropagationTiming timing, API api)
      : url_(std::move(url)), key_(std::move(key)), timing_(timing), api_(std::move(api)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    return Command(ctx, "create record", "dns-add_record", ch, "record_already_exists_not_editable");
  }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    return Command(ctx, "delete record", "dns-remove_record", ch, "no_such_record");
  }
  PropagationTiming Timing() const override { return timing_; }

 private:
  // done_already: the error the API gives when the change is made already.
  Result<void> Command(const base::Context& ctx, std::string_view step, std::string_view cmd,
                       const DNSChallenge& ch, std::string_view done_already) {
    QV_ASSIGN_OR_RETURN(auto j, SendForJSON(ctx, api_, step,
                                            QueryRequest(url_, {{"key", key_},
                                                                {"cmd", std::string(cmd)},
                                                                {"record", Dotless(ch.FQDN)},
                                                                {"type", "TXT"},
                                                                {"value", ch.Value},
                                                                {"format", "json"}})));
    std::string result = StringAt(j, "result");
    std::string data = StringAt(j, "data");
    if (result == "success") return Ok();
    if (result == "error" && data == done_already) return Ok();
    if (result == "error") return api_.Fail(step, "refused: " + BodySnippet(data));
    return api_.Fail(step, "unexpected answer: " + BodySnippet(j.dump()));
  }

  std::string url_, key_;
  PropagationTiming timing_;
  API api_;
};

}  // namespace

DNSProviderFactory DreamHostFactory(const BuiltinOptions& options) {
  return MakeFactory("dreamhost", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("DREAMHOST_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "DREAMHOST", 3600, 60));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "dreamhost", "DREAMHOST", 30));
    return std::unique_ptr<DNSProvider>(std::make_unique<dreamhostProvider>(
        b.BaseURL("dreamhost", "https://api.dreamhost.com/"), key, timing, std::move(api)));
  });
}

}  // namespace quorvane::acme::providers
