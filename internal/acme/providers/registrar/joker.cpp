// Joker.com's DMAPI. Follows joker.com/faq/books/reseller-documentation-en:
// the common request rules (form fields, MIME-like answer headers
// Status-Code, Status-Text, Result ACK/NACK and Error, then the body; an
// HTTP status other than 200 where no Error line says why), "Account and
// Handling" (login by username and password or api-key, Auth-SID, logout,
// sessions end after an hour without use) and "Modify Zonedata"
// (dns-zone-list, dns-zone-get, dns-zone-put and the zone format). The
// documentation's examples put the login into the query string; the API
// takes POST forms, so every field, the login and the session included,
// travels in the body.

#include "acme/providers/builtin_internal.h"
#include "acme/providers/dmapi.h"
#include "acme/providers/records.h"
#include "acme/providers/session.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kJokerDMAPI = "https://dmapi.joker.com/request";
// The zone format's lower bound for TXT records.
constexpr int kJokerMinTTL = 60;

using Fields = std::vector<std::pair<std::string, std::string>>;

class jokerProvider final : public RESTProvider {
 public:
  jokerProvider(std::string base, RESTSettings settings, Fields login)
      : RESTProvider(std::move(base), std::move(settings)),
        session_([this, login = std::move(login)](const base::Context& ctx) { return Login(ctx, login); },
                 [this](const base::Context& ctx, const std::string& sid) -> Result<void> {
                   QV_RETURN_IF_ERROR(Request(ctx, "log out", "logout", {{"auth-sid", sid}}));
                   return Ok();
                 }) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    return Change(ctx, ch, SetChange::Add);
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    auto changed = Change(ctx, ch, SetChange::Remove);
    // The session is not needed until the next certificate; a failed
    // logout only shortens what would time out anyway.
    (void)session_.End(ctx);
    return changed;
  }

 private:
  // One request, its answer checked: a NACK or a Status-Code other than 0
  // fails with the API's words.
  Result<dmapi::Answer> Request(const base::Context& ctx, std::string_view step, std::string_view name,
                                const Fields& fields) const {
    httpc::Request req;
    req.Method = "POST";
    req.URL = base_ + "/" + std::string(name);
    req.Header.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.Body = FormBody(fields);
    QV_ASSIGN_OR_RETURN(auto res, api_.Send(ctx, step, std::move(req)));
    const bool with_session = std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.first == "auth-sid"; });
    if (res.Status == 401 && with_session) {
      return api_.Fail(step, "the session is no longer valid").Tag(ErrSessionExpired);
    }
    auto answer = dmapi::Parse(res.Body);
    if (res.Status < 200 || res.Status > 299) {
      if (answer && !answer->Get("Error").empty()) return api_.Fail(step, "HTTP " + std::to_string(res.Status) + ": " + Why(*answer));
      return api_.StatusError(step, res);
    }
    if (!answer) return api_.Fail(step, answer.error().Message());
    if (answer->Get("Status-Code") != "0" || base::EqualFoldASCII(answer->Get("Result"), "NACK")) {
      return api_.Fail(step, Why(*answer));
    }
    return answer;
  }

  static std::string Why(const dmapi::Answer& a) {
    std::string why = a.Get("Status-Text");
    for (const auto& [k, v] : a.Header) {
      if (base::EqualFoldASCII(k, "Error")) why += (why.empty() ? "" : ": ") + v;
    }
    if (why.empty()) why = "the request was refused";
    return BodySnippet(why + " (Status-Code " + a.Get("Status-Code") + ")");
  }

  Result<std::string> Login(const base::Context& ctx, const Fields& login) const {
    QV_ASSIGN_OR_RETURN(auto a, Request(ctx, "log in", "login", login));
    std::string sid = a.Get("Auth-SID");
    if (sid.empty()) return api_.Fail("log in", "the answer holds no Auth-SID");
    return sid;
  }

  // A request in the session.
  Result<dmapi::Answer> InSession(const base::Context& ctx, std::string_view step, std::string_view name,
                                  Fields fields) {
    return session_.Run<dmapi::Answer>(ctx, [&](const std::string& sid) {
      Fields with = fields;
      with.emplace_back("auth-sid", sid);
      return Request(ctx, step, name, with);
    });
  }

  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, SetChange change) {
    QV_ASSIGN_OR_RETURN(auto zones, InSession(ctx, "find zone", "dns-zone-list", {}));
    std::vector<std::string> names;
    for (auto line : base::Split(zones.Body, "\n")) {
      auto fields = base::Fields(line);
      if (!fields.empty()) names.push_back(Dotless(fields[0]));
    }
    QV_ASSIGN_OR_RETURN(std::string zone, FindZoneInListing(api_, ch.FQDN, names));
    std::string label = RelativeName(Dotless(ch.FQDN), zone);
    if (label.empty()) label = "@";

    // The zone text as last read: the write changes only our line of it.
    std::string text;
    RecordSetIO io{
        .Read = [&](const base::Context& c) -> Result<RecordSet> {
          QV_ASSIGN_OR_RETURN(auto a, InSession(c, "read zone", "dns-zone-get", {{"domain", zone}}));
          text = a.Body;
          auto values = dmapi::TXTAt(text, label);
          return RecordSet{.Exists = !values.empty(), .Values = values, .ETag = "", .TTL = ttl_};
        },
        .Write = [&](const base::Context& c, const RecordSet& next) -> Result<WriteOutcome> {
          QV_RETURN_IF_ERROR(InSession(c, "write zone", "dns-zone-put",
                                       {{"domain", zone}, {"zone", dmapi::WithTXTAt(text, label, next.Values, ttl_)}}));
          return WriteOutcome::Written;
        }};
    return RewriteRecordSet(ctx, api_, io, ch.Value, change);
  }

  Session session_;
};

}  // namespace

DNSProviderFactory JokerFactory(const BuiltinOptions& options) {
  return MakeFactory("joker", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    std::string mode = base::ToUpperASCII(b.V.Or("JOKER_API_MODE", "DMAPI"));
    if (mode != "DMAPI") {
      return Error("JOKER_API_MODE: " + base::Quote(mode) +
                   " is not supported; this version drives Joker.com through DMAPI only");
    }
    Fields login;
    if (auto key = b.V.Get("JOKER_API_KEY")) {
      login = {{"api-key", *key}};
    } else {
      auto user = b.V.Get("JOKER_USERNAME"), password = b.V.Get("JOKER_PASSWORD");
      if (!user || !password) return MissingVariables({"JOKER_API_KEY", "JOKER_USERNAME and JOKER_PASSWORD"});
      login = {{"username", *user}, {"password", *password}};
    }
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "joker", "JOKER",
                                                        {.TTL = 120, .MinTTL = kJokerMinTTL, .HTTPTimeout = 60,
                                                         .PropagationTimeout = 120, .PollingInterval = 2}));
    return std::unique_ptr<DNSProvider>(
        std::make_unique<jokerProvider>(b.BaseURL("joker", kJokerDMAPI), std::move(settings), std::move(login)));
  });
}

}  // namespace quorvane::acme::providers
