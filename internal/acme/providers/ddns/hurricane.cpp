// Hurricane Electric DNS through its dynamic update (https://dns.he.net/docs.html):
// a TXT record marked dynamic in the account, with its own update key, takes
// one value per update. The record must exist beforehand and the key cannot
// delete it, so clean-up writes a neutral value in place of ours. Host name
// and key go in a POST body.

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kHurricaneUpdate = "https://dyn.dns.he.net/nic/update";
// What a cleaned-up record holds: no challenge value, and no token either.
constexpr std::string_view kHurricaneCleared = "-";

const AnswerWords& HurricaneWords() {
  static const AnswerWords words{
      .Success = {{"good", true}, {"nochg", true}},
      .Failure = {{"badauth", true}, {"nohost", true}, {"notfqdn", true}, {"abuse", true}, {"badagent", true},
                  {"interval", true}, {"911", true}},
  };
  return words;
}

class hurricaneProvider final : public DNSProvider {
 public:
  hurricaneProvider(std::string url, std::vector<NamedEntry> keys, PropagationTiming timing, API api)
      : url_(std::move(url)), keys_(std::move(keys)), timing_(timing), api_(std::move(api)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    return Update(ctx, "set TXT record", ch, ch.Value);
  }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    return Update(ctx, "clear TXT record", ch, kHurricaneCleared);
  }
  PropagationTiming Timing() const override { return timing_; }

 private:
  Result<void> Update(const base::Context& ctx, std::string_view step, const DNSChallenge& ch, std::string_view txt) {
    const NamedEntry* entry = EntryFor(keys_, ch.FQDN);
    if (entry == nullptr) {
      return api_.Fail(step, "HURRICANE_TOKENS has no key for " + Dotless(ch.FQDN));
    }
    QV_ASSIGN_OR_RETURN(
        std::string answer,
        SendUpdate(ctx, api_, step,
                   FormRequest(url_, {{"hostname", Dotless(ch.FQDN)}, {"password", entry->Values[0]},
                                      {"txt", std::string(txt)}}),
                   HurricaneWords()));
    // The service repeats the value it now holds; anything else is not its answer.
    auto space = answer.find(' ');
    if (space != std::string::npos && std::string_view(answer).substr(space + 1) != txt) {
      return api_.Fail(step, "unexpected answer: " + BodySnippet(answer));
    }
    return Ok();
  }

  std::string url_;
  std::vector<NamedEntry> keys_;
  PropagationTiming timing_;
  API api_;
};

}  // namespace

DNSProviderFactory HurricaneFactory(const BuiltinOptions& options) {
  return MakeFactory("hurricane", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string list, b.V.Require("HURRICANE_TOKENS"));
    QV_ASSIGN_OR_RETURN(auto keys, ParseNamedList("HURRICANE_TOKENS", list, EntryValues::One));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "HURRICANE", 300, 2, 60));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "hurricane", "HURRICANE", 30, EntryValuesOf(keys)));
    return std::unique_ptr<DNSProvider>(
        std::make_unique<hurricaneProvider>(b.BaseURL("hurricane", kHurricaneUpdate), std::move(keys), timing,
                                            std::move(api)));
  });
}

}  // namespace quorvane::acme::providers
