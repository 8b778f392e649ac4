#include "acme/client_internal.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/ctime.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/wake.h"
#include "i18n/message.h"

namespace quorvane::acme {
namespace {

using nlohmann::json;

// Longest CA text that goes into an error; the rest is cut.
constexpr std::size_t kMaxDetail = 1000;
constexpr std::size_t kMaxNonce = 512;
constexpr std::size_t kMaxToken = 256;
constexpr std::size_t kMaxURL = 4096;
// The least pause the CA's Retry-After may ask for: "0" would otherwise have
// the client poll as fast as the CA answers.
constexpr std::chrono::seconds kMinRetryAfter{1};

const json* Member(const json& j, const char* name) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(name);
  return it == j.end() ? nullptr : &*it;
}

std::string Str(const json& j, const char* name) {
  const json* m = Member(j, name);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

std::string MediaType(const HTTPResponse& r) {
  const std::string* ct = r.Header("content-type");
  if (ct == nullptr) return {};
  std::string_view v(*ct);
  if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
  return base::ToLowerASCII(base::TrimSpace(v));
}

bool IsJSONMedia(std::string_view media) { return media == "application/json" || media == "application/problem+json"; }

// A URL the CA hands out is requested and may appear in errors: no spaces or
// control characters (which no URL has), bounded.
bool IsHTTPURL(std::string_view url) {
  if (url.size() > kMaxURL) return false;
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return false;
  }
  return url.starts_with("https://") || url.starts_with("http://");
}

bool ValidToken(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::optional<Problem> ParseProblem(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Problem p;
  p.Type = Str(j, "type");
  if (p.Type.empty()) return std::nullopt;
  p.Detail = Str(j, "detail");
  if (const json* st = Member(j, "status"); st != nullptr && st->is_number_integer()) p.Status = st->get<int>();
  if (const json* subs = Member(j, "subproblems"); subs != nullptr && subs->is_array()) {
    for (const json& s : *subs) {
      if (p.Subproblems.size() >= 20) break;
      Problem::Sub sub{.Type = Str(s, "type"), .Detail = Str(s, "detail"), .Identifier = {}};
      if (const json* id = Member(s, "identifier")) sub.Identifier = Str(*id, "value");
      p.Subproblems.push_back(std::move(sub));
    }
  }
  return p;
}

Error ResponseError(const HTTPResponse& r) {
  if (IsJSONMedia(MediaType(r))) {
    json j = json::parse(r.Body, nullptr, false);
    if (auto p = ParseProblem(j)) {
      if (p->Status == 0) p->Status = r.Status;
      return ProblemError(*p);
    }
  }
  if (r.Status >= 300 && r.Status < 400) {
    const std::string* loc = r.Header("location");
    return i18n::E("err.acme.redirect", std::to_string(r.Status), base::Quote(CleanText(loc ? *loc : "")));
  }
  std::string_view body = base::TrimSpace(r.Body);
  if (body.empty()) return i18n::E("err.acme.status", std::to_string(r.Status));
  return i18n::E("err.acme.status_body", std::to_string(r.Status), base::Quote(CleanText(body.substr(0, 200))));
}

Result<json> JSONBody(const HTTPResponse& r) {
  std::string media = MediaType(r);
  if (!IsJSONMedia(media)) {
    return i18n::E("err.acme.content_type", base::Quote(CleanText(media)), "application/json");
  }
  json j = json::parse(r.Body, nullptr, false);
  if (j.is_discarded()) return i18n::E("err.acme.bad_json");
  if (!j.is_object()) return i18n::E("err.acme.no_json_object");
  return j;
}

Result<std::string> Location(const HTTPResponse& r) {
  const std::string* loc = r.Header("location");
  if (loc == nullptr || loc->empty()) return i18n::E("err.acme.no_location");
  if (!IsHTTPURL(*loc)) return i18n::E("err.acme.bad_location", base::Quote(CleanText(*loc)));
  return *loc;
}

Result<std::string> URLField(const json& j, const char* name, bool required = true) {
  std::string v = Str(j, name);
  if (v.empty()) {
    if (!required) return v;
    return i18n::E("err.acme.no_url_field", name);
  }
  if (!IsHTTPURL(v)) return i18n::E("err.acme.bad_url_field", name, base::Quote(CleanText(v)));
  return v;
}

Result<Order> ParseOrder(const json& j, std::string url) {
  Order o;
  o.URL = std::move(url);
  o.Status = Str(j, "status");
  if (o.Status.empty()) return i18n::E("err.acme.no_order_status");
  if (const json* a = Member(j, "authorizations"); a != nullptr && a->is_array()) {
    for (const json& u : *a) {
      if (!u.is_string() || !IsHTTPURL(u.get<std::string>())) return i18n::E("err.acme.bad_authorization_url");
      o.Authorizations.push_back(u.get<std::string>());
    }
  }
  QV_ASSIGN_OR_RETURN(o.Finalize, URLField(j, "finalize"));
  QV_ASSIGN_OR_RETURN(o.Certificate, URLField(j, "certificate", false));
  if (const json* e = Member(j, "error")) o.Error = ParseProblem(*e);
  return o;
}

Result<Authorization> ParseAuthorization(const json& j, std::string url) {
  Authorization a;
  a.URL = std::move(url);
  a.Status = Str(j, "status");
  if (a.Status.empty()) return i18n::E("err.acme.no_authorization_status");
  if (const json* id = Member(j, "identifier")) {
    a.IdentifierType = Str(*id, "type");
    a.Identifier = Str(*id, "value");
  }
  if (const json* w = Member(j, "wildcard"); w != nullptr && w->is_boolean()) a.Wildcard = w->get<bool>();
  if (const json* cs = Member(j, "challenges"); cs != nullptr && cs->is_array()) {
    for (const json& c : *cs) {
      Challenge ch{.Type = Str(c, "type"), .URL = Str(c, "url"), .Token = Str(c, "token"), .Status = Str(c, "status"),
                   .Error = std::nullopt};
      if (const json* e = Member(c, "error")) ch.Error = ParseProblem(*e);
      a.Challenges.push_back(std::move(ch));
    }
  }
  return a;
}

// The problem that made an authorisation invalid: its challenge's error.
std::string InvalidAuthorizationText(const Authorization& a) {
  for (const Challenge& c : a.Challenges) {
    if (c.Error) return i18n::MsgArg("err.acme.challenge_problem", CleanText(c.Type), ProblemText(*c.Error));
  }
  return i18n::MsgArg("err.acme.no_challenge_error");
}

}  // namespace

std::string CleanText(std::string_view s) {
  std::string out = base::ToValidUTF8(s.substr(0, kMaxDetail));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (s.size() > kMaxDetail) out += "...";
  return out;
}

namespace {

// What follows the problem's type and status: the detail and the
// subproblems, all in the CA's words.
std::string ProblemRest(const Problem& p) {
  std::string out;
  if (!p.Detail.empty()) out += ": " + CleanText(p.Detail);
  for (const auto& s : p.Subproblems) {
    out += "; ";
    if (!s.Identifier.empty()) out += CleanText(s.Identifier) + ": ";
    out += CleanText(s.Type);
    if (!s.Detail.empty()) out += ": " + CleanText(s.Detail);
  }
  return out;
}

}  // namespace

std::string ProblemText(const Problem& p) {
  if (p.Status == 0) return CleanText(p.Type) + ProblemRest(p);
  return i18n::MsgArg("err.acme.problem_status", CleanText(p.Type), std::to_string(p.Status), ProblemRest(p));
}

Error ProblemError(const Problem& p) {
  Error err = p.Status == 0
                  ? Error(CleanText(p.Type) + ProblemRest(p))
                  : i18n::E("err.acme.problem_status", CleanText(p.Type), std::to_string(p.Status), ProblemRest(p));
  if (p.Type == std::string(kProblemPrefix) + "badNonce") return std::move(err).Tag(ErrBadNonce);
  if (p.Type == std::string(kProblemPrefix) + "accountDoesNotExist") return std::move(err).Tag(ErrAccountDoesNotExist);
  if (p.Type == std::string(kProblemPrefix) + "orderNotReady") return std::move(err).Tag(ErrOrderNotReady);
  if (p.Type == std::string(kProblemPrefix) + "unauthorized") {
    std::string text = err.Message();
    return Error::WithCause(std::move(text), std::move(err).Tag(ErrProblem)).Tag(ErrUnauthorized);
  }
  return std::move(err).Tag(ErrProblem);
}

Error InvalidOrderError(const std::optional<Problem>& problem) {
  return i18n::E("err.acme.order_invalid", problem ? ProblemText(*problem) : i18n::MsgArg("err.acme.no_error_given"));
}

std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value, base::Time now) {
  value = base::TrimSpace(value);
  if (auto secs = base::ParseInt(value)) {
    if (*secs < 0) return std::nullopt;
    return std::chrono::seconds(std::min<std::int64_t>(*secs, 86400));
  }
  std::string text(value);
  struct tm tm = {};
  const char* end = base::ParseTimeFields(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  base::Time at = base::FromUnix(static_cast<std::int64_t>(base::FromUTCFields(tm)));
  if (at <= now) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at - now);
}

Client::Client(Transport& transport, const base::Clock& clock, const PollPolicy& poll)
    : transport_(transport), clock_(clock), poll_(poll) {}

namespace {
// Bounds for a program handed ever new CAs or keys.
constexpr std::size_t kMaxCachedCAs = 64;
constexpr std::size_t kMaxCachedAccounts = 4096;
}  // namespace

std::optional<Directory> SessionCache::FindDirectory(std::string_view url, base::Time now) const {
  base::MutexLock lock(mu_);
  auto it = by_url_.find(url);
  if (it == by_url_.end() || !it->second.Dir) return std::nullopt;
  if (now < it->second.Fetched || now - it->second.Fetched >= kDirectoryLifetime) return std::nullopt;
  return it->second.Dir;
}

SessionCache::Entry& SessionCache::entryFor(std::string_view url) {
  auto it = by_url_.find(url);
  if (it != by_url_.end()) return it->second;
  if (by_url_.size() >= kMaxCachedCAs) by_url_.clear();
  return by_url_[std::string(url)];
}

void SessionCache::PutDirectory(std::string_view url, const Directory& dir, base::Time now) {
  base::MutexLock lock(mu_);
  Entry& e = entryFor(url);
  e.Dir = dir;
  e.Fetched = now;
}

std::optional<std::string> SessionCache::FindAccount(std::string_view directory_url, std::string_view thumbprint) const {
  base::MutexLock lock(mu_);
  auto it = by_url_.find(directory_url);
  if (it == by_url_.end()) return std::nullopt;
  auto acct = it->second.Accounts.find(thumbprint);
  if (acct == it->second.Accounts.end()) return std::nullopt;
  return acct->second;
}

void SessionCache::PutAccount(std::string_view directory_url, std::string_view thumbprint, std::string account_url) {
  base::MutexLock lock(mu_);
  Entry& e = entryFor(directory_url);
  if (e.Accounts.size() >= kMaxCachedAccounts) e.Accounts.clear();
  e.Accounts.insert_or_assign(std::string(thumbprint), std::move(account_url));
}

void SessionCache::Forget(std::string_view directory_url) {
  base::MutexLock lock(mu_);
  if (auto it = by_url_.find(directory_url); it != by_url_.end()) by_url_.erase(it);
}

std::unique_lock<std::mutex> SessionCache::AccountFlight(std::string_view directory_url,
                                                         std::string_view thumbprint) {
  std::size_t h = std::hash<std::string_view>{}(directory_url) ^ (std::hash<std::string_view>{}(thumbprint) << 1);
  return std::unique_lock<std::mutex>(flights_[h % flights_.size()]);
}

std::optional<std::string> SessionCache::TakeNonce(std::string_view directory_url, base::Time now) {
  base::MutexLock lock(mu_);
  auto it = by_url_.find(directory_url);
  if (it == by_url_.end() || it->second.Nonces.empty()) return std::nullopt;
  auto& nonces = it->second.Nonces;
  auto [nonce, kept] = std::move(nonces.back());
  nonces.pop_back();
  // The newest is stale: so are all the others.
  if (now < kept || now - kept >= kNonceLifetime) {
    nonces.clear();
    return std::nullopt;
  }
  return std::move(nonce);
}

void SessionCache::PutNonce(std::string_view directory_url, std::string nonce, base::Time now) {
  base::MutexLock lock(mu_);
  auto& nonces = entryFor(directory_url).Nonces;
  if (nonces.size() >= kMaxNonces) nonces.pop_front();
  nonces.emplace_back(std::move(nonce), now);
}

bool Client::UseKnownAccount() {
  SessionCache* cache = transport_.Sessions();
  if (cache == nullptr || !signer_) return false;
  auto url = cache->FindAccount(dir_url_, signer_->Thumbprint());
  if (!url) return false;
  kid_ = std::move(*url);
  return true;
}

std::unique_lock<std::mutex> Client::AccountFlight() {
  SessionCache* cache = transport_.Sessions();
  if (cache == nullptr || !signer_) return {};
  return cache->AccountFlight(dir_url_, signer_->Thumbprint());
}

void Client::ForgetSession() {
  if (SessionCache* cache = transport_.Sessions()) cache->Forget(dir_url_);
}

Result<void> Client::Discover(const base::Context& ctx, std::string_view directory_url) {
  auto step = [](Error e) { return i18n::Wrap(std::move(e), "err.acme.get_directory"); };
  dir_url_ = std::string(directory_url);
  SessionCache* cache = transport_.Sessions();
  if (cache != nullptr) {
    if (auto known = cache->FindDirectory(directory_url, clock_.Now())) {
      dir_ = std::move(*known);
      return Ok();
    }
  }
  auto resp = transport_.Do(ctx, "GET", directory_url, {}, {});
  if (!resp) return step(std::move(resp).error());
  if (resp->Status != 200) return step(ResponseError(*resp));
  auto j = JSONBody(*resp);
  if (!j) return step(std::move(j).error());
  for (auto [field, name] : {std::pair{&dir_.NewNonce, "newNonce"}, std::pair{&dir_.NewAccount, "newAccount"},
                             std::pair{&dir_.NewOrder, "newOrder"}}) {
    auto url = URLField(*j, name);
    if (!url) return step(std::move(url).error());
    *field = std::move(*url);
  }
  if (const json* meta = Member(*j, "meta")) {
    dir_.TermsOfService = Str(*meta, "termsOfService");
    if (const json* ear = Member(*meta, "externalAccountRequired"); ear != nullptr && ear->is_boolean()) {
      dir_.ExternalAccountRequired = ear->get<bool>();
    }
  }
  if (cache != nullptr) cache->PutDirectory(directory_url, dir_, clock_.Now());
  return Ok();
}

void Client::KeepNonce(const HTTPResponse& resp) {
  const std::string* n = resp.Header("replay-nonce");
  if (n == nullptr || !ValidToken(*n, kMaxNonce)) return;
  if (SessionCache* cache = transport_.Sessions(); cache != nullptr && !dir_url_.empty()) {
    cache->PutNonce(dir_url_, *n, clock_.Now());
    return;
  }
  if (nonces_.size() >= 8) nonces_.erase(nonces_.begin());
  nonces_.push_back(*n);
}

Result<std::string> Client::TakeNonce(const base::Context& ctx) {
  if (!nonces_.empty()) {
    std::string n = std::move(nonces_.back());
    nonces_.pop_back();
    return n;
  }
  if (SessionCache* cache = transport_.Sessions(); cache != nullptr && !dir_url_.empty()) {
    if (auto n = cache->TakeNonce(dir_url_, clock_.Now())) return std::move(*n);
  }
  auto step = [](Error e) { return i18n::Wrap(std::move(e), "err.acme.get_nonce"); };
  auto resp = transport_.Do(ctx, "HEAD", dir_.NewNonce, {}, {});
  if (!resp) return step(std::move(resp).error());
  if (resp->Status != 200 && resp->Status != 204) return step(ResponseError(*resp));
  const std::string* n = resp->Header("replay-nonce");
  if (n == nullptr || !ValidToken(*n, kMaxNonce)) return step(i18n::E("err.acme.no_nonce"));
  return *n;
}

Result<HTTPResponse> Client::Post(const base::Context& ctx, std::string_view url, std::string_view payload,
                                  bool with_jwk) {
  QV_CHECK(signer_ != nullptr, "the order sets the account key before its first signed request");
  for (int attempt = 0;; attempt++) {
    QV_ASSIGN_OR_RETURN(std::string nonce, TakeNonce(ctx));
    QV_ASSIGN_OR_RETURN(std::string body, SignJWS(*signer_, with_jwk ? "" : kid_, nonce, url, payload));
    QV_ASSIGN_OR_RETURN(HTTPResponse resp, transport_.Do(ctx, "POST", url, body, "application/jose+json"));
    KeepNonce(resp);
    if (resp.Status >= 200 && resp.Status < 300) return resp;
    Error err = ResponseError(resp);
    if (err.Is(ErrBadNonce) && attempt < kMaxBadNonceRetries) continue;
    return err;
  }
}

Result<void> Client::LookupAccount(const base::Context& ctx) {
  auto step = [](Error e) { return i18n::Wrap(std::move(e), "err.acme.lookup_account"); };
  auto resp = Post(ctx, dir_.NewAccount, R"({"onlyReturnExisting":true})", true);
  if (!resp) return step(std::move(resp).error());
  auto loc = Location(*resp);
  if (!loc) return step(std::move(loc).error());
  auto j = JSONBody(*resp);
  if (!j) return step(std::move(j).error());
  if (std::string st = Str(*j, "status"); !st.empty() && st != "valid") {
    return step(i18n::E("err.acme.account_status", base::Quote(CleanText(st))));
  }
  kid_ = std::move(*loc);
  if (SessionCache* cache = transport_.Sessions()) cache->PutAccount(dir_url_, signer_->Thumbprint(), kid_);
  return Ok();
}

Result<void> Client::RegisterAccount(const base::Context& ctx, std::string_view email, std::string_view eab_kid,
                                     std::string_view eab_hmac) {
  auto step = [](Error e) { return i18n::Wrap(std::move(e), "err.acme.new_account"); };
  if (dir_.ExternalAccountRequired && eab_kid.empty()) {
    return step(i18n::E("err.acme.eab_required"));
  }
  json payload = {{"termsOfServiceAgreed", true}};
  if (!email.empty()) payload["contact"] = json::array({"mailto:" + std::string(email)});
  if (!eab_kid.empty() || !eab_hmac.empty()) {
    auto eab = SignEAB(*signer_, eab_kid, eab_hmac, dir_.NewAccount);
    if (!eab) return step(std::move(eab).error());
    payload["externalAccountBinding"] = json::parse(*eab);
  }
  auto resp = Post(ctx, dir_.NewAccount, payload.dump(), true);
  if (!resp) return step(std::move(resp).error());
  auto loc = Location(*resp);
  if (!loc) return step(std::move(loc).error());
  kid_ = std::move(*loc);
  if (SessionCache* cache = transport_.Sessions()) cache->PutAccount(dir_url_, signer_->Thumbprint(), kid_);
  return Ok();
}

Result<Order> Client::NewOrder(const base::Context& ctx, const std::vector<std::string>& domains) {
  auto step = [](Error e) { return i18n::Wrap(std::move(e), "err.acme.new_order"); };
  json ids = json::array();
  for (const auto& d : domains) ids.push_back({{"type", "dns"}, {"value", d}});
  auto resp = Post(ctx, dir_.NewOrder, json{{"identifiers", ids}}.dump());
  if (!resp) return step(std::move(resp).error());
  auto loc = Location(*resp);
  if (!loc) return step(std::move(loc).error());
  auto j = JSONBody(*resp);
  if (!j) return step(std::move(j).error());
  auto order = ParseOrder(*j, std::move(*loc));
  if (!order) return step(std::move(order).error());
  if (order->Authorizations.empty() && order->Status == "pending") return step(i18n::E("err.acme.no_authorizations"));
  if (order->Authorizations.size() > domains.size()) return step(i18n::E("err.acme.more_authorizations"));
  return order;
}

Result<Authorization> Client::FetchAuthorization(const base::Context& ctx, std::string_view url) {
  auto step = [](Error e) { return i18n::Wrap(std::move(e), "err.acme.get_authorization"); };
  auto resp = Post(ctx, url, "");
  if (!resp) return step(std::move(resp).error());
  auto j = JSONBody(*resp);
  if (!j) return step(std::move(j).error());
  auto a = ParseAuthorization(*j, std::string(url));
  if (!a) return step(std::move(a).error());
  for (const Challenge& c : a->Challenges) {
    if (c.Type != kHTTP01 && c.Type != kDNS01 && c.Type != kTLSALPN01) continue;
    // A token names files and DNS values: refuse anything outside base64url.
    if (!IsHTTPURL(c.URL) || !ValidToken(c.Token, kMaxToken)) {
      return step(i18n::E("err.acme.bad_challenge", c.Type));
    }
  }
  return a;
}

Result<HTTPResponse> Client::AcceptChallenge(const base::Context& ctx, std::string_view url) {
  auto resp = Post(ctx, url, "{}");
  if (!resp) return i18n::Wrap(std::move(resp).error(), "err.acme.accept_challenge");
  return resp;
}

Result<void> Client::PollWait(const base::Context& ctx, const HTTPResponse& resp, base::Time deadline,
                              std::chrono::nanoseconds& delay, std::string_view what, std::string_view status) {
  base::Time now = clock_.Now();
  std::chrono::nanoseconds wait = delay;
  if (const std::string* ra = resp.Header("retry-after")) {
    if (auto d = ParseRetryAfter(*ra, now)) {
      wait = std::min<std::chrono::nanoseconds>(std::max<std::chrono::nanoseconds>({*d, poll_.Initial, kMinRetryAfter}),
                                                poll_.RetryAfterMax);
    }
  }
  delay = std::min(delay * 2, poll_.Max);
  if (now + wait > deadline) {
    return i18n::E("err.acme.still", std::string(what), base::Quote(CleanText(status)),
                   base::FormatDuration(poll_.Limit));
  }
  if (!base::Pause(ctx, clock_, wait)) return *ctx.Err();
  return Ok();
}

Result<void> Client::PollUntil(const base::Context& ctx, std::string_view url, const HTTPResponse* after,
                               std::string_view step_key, std::string_view what, std::string_view status,
                               const Settle& settle) {
  auto step = [step_key](Error e) { return i18n::Wrap(std::move(e), step_key); };
  base::Time deadline = clock_.Now() + poll_.Limit;
  std::chrono::nanoseconds delay = poll_.Initial;
  std::string awaited(what), state(status);
  if (after != nullptr) {
    auto waited = PollWait(ctx, *after, deadline, delay, awaited, state);
    if (!waited) return step(std::move(waited).error());
  }
  while (true) {
    auto resp = Post(ctx, url, "");
    if (!resp) return step(std::move(resp).error());
    auto j = JSONBody(*resp);
    if (!j) return step(std::move(j).error());
    QV_ASSIGN_OR_RETURN(bool done, settle(*j, awaited, state));
    if (done) return Ok();
    auto waited = PollWait(ctx, *resp, deadline, delay, awaited, state);
    if (!waited) return step(std::move(waited).error());
  }
}

Result<Authorization> Client::WaitAuthorization(const base::Context& ctx, std::string_view url,
                                                const HTTPResponse* after) {
  std::optional<Authorization> out;
  auto settle = [&](const json& j, std::string& what, std::string& status) -> Result<bool> {
    auto a = ParseAuthorization(j, std::string(url));
    if (!a) return i18n::Wrap(std::move(a).error(), "err.acme.poll_authorization");
    if (a->Status != "valid" && a->Status != "pending" && a->Status != "processing") {
      return i18n::E("err.acme.authorization_failed", CleanText(a->Identifier), base::Quote(CleanText(a->Status)),
                     InvalidAuthorizationText(*a));
    }
    what = i18n::MsgArg("err.acme.what_authorization_for", CleanText(a->Identifier));
    status = a->Status;
    bool done = a->Status == "valid";
    if (done) out = std::move(*a);
    return done;
  };
  QV_RETURN_IF_ERROR(PollUntil(ctx, url, after, "err.acme.poll_authorization", i18n::MsgArg("err.acme.what_authorization"),
                               "pending", settle));
  return std::move(*out);
}

Result<Order> Client::WaitOrder(const base::Context& ctx, std::string_view url, const HTTPResponse* after) {
  std::optional<Order> out;
  auto settle = [&](const json& j, std::string&, std::string& status) -> Result<bool> {
    auto step = [](Error e) { return i18n::Wrap(std::move(e), "err.acme.poll_order"); };
    auto o = ParseOrder(j, std::string(url));
    if (!o) return step(std::move(o).error());
    if (o->Status == "invalid") {
      return step(InvalidOrderError(o->Error));
    }
    status = o->Status;
    bool done = o->Status != "pending" && o->Status != "processing";
    if (done) out = std::move(*o);
    return done;
  };
  QV_RETURN_IF_ERROR(PollUntil(ctx, url, after, "err.acme.poll_order", i18n::MsgArg("err.acme.what_order"), "processing", settle));
  return std::move(*out);
}

Result<Order> Client::Finalize(const base::Context& ctx, const Order& order, std::string_view csr_der) {
  auto step = [](Error e) { return i18n::Wrap(std::move(e), "err.acme.finalize_order"); };
  auto resp = Post(ctx, order.Finalize, json{{"csr", Base64URL(csr_der)}}.dump());
  if (!resp && resp.error().Is(ErrOrderNotReady)) {
    // The CA had not yet taken in the last authorisation: wait until it has.
    HTTPResponse none;
    auto ready = WaitOrder(ctx, order.URL, &none);
    if (!ready) return ready;
    resp = Post(ctx, order.Finalize, json{{"csr", Base64URL(csr_der)}}.dump());
  }
  if (!resp) return step(std::move(resp).error());
  auto j = JSONBody(*resp);
  if (!j) return step(std::move(j).error());
  auto o = ParseOrder(*j, order.URL);
  if (!o) return step(std::move(o).error());
  if (o->Status == "processing") {
    o = WaitOrder(ctx, order.URL, &*resp);
    if (!o) return o;
  }
  if (o->Status == "invalid") {
    return step(InvalidOrderError(o->Error));
  }
  if (o->Status != "valid") return step(i18n::E("err.acme.order_is", base::Quote(CleanText(o->Status))));
  if (o->Certificate.empty()) return step(i18n::E("err.acme.no_certificate_url"));
  return o;
}

Result<std::string> Client::DownloadCertificate(const base::Context& ctx, std::string_view url) {
  auto step = [](Error e) { return i18n::Wrap(std::move(e), "err.acme.download_certificate"); };
  auto resp = Post(ctx, url, "");
  if (!resp) return step(std::move(resp).error());
  std::string media = MediaType(*resp);
  if (media != "application/pem-certificate-chain") {
    return step(i18n::E("err.acme.content_type", base::Quote(CleanText(media)), "application/pem-certificate-chain"));
  }
  return std::move(resp->Body);
}

}  // namespace quorvane::acme
