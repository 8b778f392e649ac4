// SelfHost through its record update URL (https://www.selfhost.de/): one
// TXT record per record ID, its content replaced by each update, signed in
// by Basic auth. The credential maps each domain to one record ID, or two
// so that a domain and its wildcard can be validated at once. A record
// cannot be deleted through this URL, so clean-up writes a neutral value
// in place of ours.

#include <map>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"
#include "base/mutex.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kSelfHostCleared = "-";

const AnswerWords& SelfHostWords() {
  static const AnswerWords words{.Success = {{"OK"}}, .Failure = {{"badauth", true}, {"error", true}}};
  return words;
}

class selfhostdeProvider final : public DNSProvider {
 public:
  selfhostdeProvider(std::string url, std::vector<NamedEntry> records, PropagationTiming timing, API api)
      : url_(std::move(url)), records_(std::move(records)), timing_(timing), api_(std::move(api)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(const NamedEntry* e, EntryOf("set TXT record", ch));
    std::string id;
    {
      base::MutexLock lock(mu_);
      for (const auto& candidate : e->Values) {
        auto it = held_.find(candidate);
        if (it == held_.end() || it->second == ch.Value) {
          id = candidate;
          break;
        }
      }
      if (id.empty()) {
        return api_.Fail("set TXT record", "every record ID of " + e->Name + " holds another challenge");
      }
      held_[id] = ch.Value;
    }
    auto r = Write(ctx, "set TXT record", id, ch.Value);
    if (!r) {
      base::MutexLock lock(mu_);
      held_.erase(id);
    }
    return r;
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(const NamedEntry* e, EntryOf("remove TXT record", ch));
    std::vector<std::string> ids;
    {
      base::MutexLock lock(mu_);
      for (const auto& id : e->Values) {
        auto it = held_.find(id);
        if (it != held_.end() && it->second == ch.Value) ids.push_back(id);
      }
      // Which record held our value is not known here (it was set before a
      // restart, say): clear every one that no other challenge holds.
      if (ids.empty()) {
        for (const auto& id : e->Values) {
          if (!held_.contains(id)) ids.push_back(id);
        }
      }
    }
    for (const auto& id : ids) {
      QV_RETURN_IF_ERROR(Write(ctx, "remove TXT record", id, kSelfHostCleared));
      base::MutexLock lock(mu_);
      if (auto it = held_.find(id); it != held_.end() && it->second == ch.Value) held_.erase(it);
    }
    return Ok();
  }

  PropagationTiming Timing() const override { return timing_; }

 private:
  Result<const NamedEntry*> EntryOf(std::string_view step, const DNSChallenge& ch) const {
    const NamedEntry* e = EntryFor(records_, ch.FQDN);
    if (e == nullptr) return api_.Fail(step, "SELFHOSTDE_RECORDS_MAPPING has no record ID for " + Dotless(ch.FQDN));
    return e;
  }

  Result<void> Write(const base::Context& ctx, std::string_view step, const std::string& id, std::string_view content) {
    QV_RETURN_IF_ERROR(
        SendUpdate(ctx, api_, step, QueryRequest(url_, {{"rid", id}, {"content", std::string(content)}}), SelfHostWords()));
    return Ok();
  }

  std::string url_;
  std::vector<NamedEntry> records_;
  PropagationTiming timing_;
  API api_;
  base::Mutex mu_;
  // Record ID -> the challenge value this provider wrote there.
  std::map<std::string, std::string> held_ QV_GUARDED_BY(mu_);
};

}  // namespace

DNSProviderFactory SelfHostDeFactory(const BuiltinOptions& options) {
  return MakeFactory("selfhostde", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("SELFHOSTDE_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("SELFHOSTDE_PASSWORD"));
    QV_ASSIGN_OR_RETURN(std::string mapping, b.V.Require("SELFHOSTDE_RECORDS_MAPPING"));
    QV_ASSIGN_OR_RETURN(auto records, ParseNamedList("SELFHOSTDE_RECORDS_MAPPING", mapping, EntryValues::OneOrTwo));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "SELFHOSTDE", 240, 30));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "selfhostde", "SELFHOSTDE", 30));
    api.SetHeader("Authorization", BasicAuth(user, password));
    return std::unique_ptr<DNSProvider>(std::make_unique<selfhostdeProvider>(
        b.BaseURL("selfhostde", "https://selfhost.de/cgi-bin/api.pl"), std::move(records), timing, std::move(api)));
  });
}

}  // namespace quorvane::acme::providers
