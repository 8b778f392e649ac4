#include "acme/providers/signed.h"

#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "acme/providers/records.h"
#include "acme/providers/signing.h"

#include "base/random.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace quorvane::acme::providers {

Error RequestTimeRefused(const API& api, std::string_view step, std::string_view detail) {
  return api.TimeRefused(step, detail);
}

std::string HTTPDate(base::Time t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  base::CivilTime c = base::ToUTC(t);
  const long long days = base::ToUnix(t) / 86400;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[(days % 7 + 11) % 7], c.Day,
                kMonths[c.Month - 1], c.Year, c.Hour, c.Minute, c.Second);
  return buf;
}

std::optional<base::Time> ParseIMFDate(std::string_view text) {
  // Only the fixed form RFC 9110 tells senders to use.
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  text = base::TrimSpace(text);
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); i++) {
    if (text.substr(8, 3) == kMonths[i]) month = static_cast<int>(i) + 1;
  }
  if (month == 0) return std::nullopt;
  std::string iso = std::string(text.substr(12, 4)) + "-" + (month < 10 ? "0" : "") + std::to_string(month) + "-" +
                    std::string(text.substr(5, 2)) + "T" + std::string(text.substr(17, 8)) + "Z";
  auto t = base::ParseRFC3339(iso);
  if (!t) return std::nullopt;
  return *t;
}

bool DateFarFrom(const httpc::Response& res, base::Time now, std::chrono::seconds window) {
  auto date = ParseIMFDate(res.Get("Date"));
  if (!date) return false;
  auto diff = *date > now ? *date - now : now - *date;
  return diff > window;
}

std::optional<SignedURL> SplitSignedURL(std::string_view url) {
  auto parts = SplitURL(url);
  if (!parts) return std::nullopt;
  SignedURL out{.Authority = parts->Authority, .Path = parts->PathAndQuery, .Query = {}};
  if (auto q = out.Path.find('?'); q != std::string::npos) {
    out.Query = DecodedQuery(std::string_view(out.Path).substr(q + 1));
    out.Path.resize(q);
  }
  return out;
}

void SignRequest(httpc::Request& req, const RequestSigning& how, base::Time now,
                 const std::vector<std::pair<std::string, std::string>>& extra) {
  auto parts = SplitSignedURL(req.URL);
  if (!parts) return;
  std::vector<std::pair<std::string, std::string>> added = {{how.DateHeader, BasicStamp(now)}};
  if (!how.BodyHashHeader.empty()) added.emplace_back(how.BodyHashHeader, Hex(SHA256Digest(req.Body)));
  for (const auto& h : extra) added.push_back(h);
  CanonicalRequest canon{.Method = req.Method, .Path = parts->Path, .Query = parts->Query,
                         .Header = {{"host", parts->Authority}}, .Body = req.Body};
  for (const auto& [k, v] : req.Header) {
    if (base::EqualFoldASCII(k, "Content-Type")) canon.Header.emplace_back("content-type", v);
  }
  for (const auto& h : added) {
    canon.Header.push_back(h);
    req.Header.push_back(h);
  }
  auto sig = SignCanonical(*how.Scheme, canon, how.Secret, how.Region, how.Service, now);
  req.Header.emplace_back("Authorization", CanonicalAuthorization(*how.Scheme, how.KeyID, sig));
}

Result<nlohmann::json> TC3Client::Call(const base::Context& ctx, const API& api, std::string_view step,
                                       std::string_view action, const nlohmann::json& params,
                                       std::string_view absent_code) const {
  auto parts = SplitURL(Base);
  if (!parts) return api.Fail(step, "not an API address: " + Base);
  const base::Time now = Clock->Now();
  const std::string content_type = "application/json; charset=utf-8";
  CanonicalRequest canon{.Method = "POST", .Path = "/", .Query = {},
                         .Header = {{"content-type", content_type}, {"host", parts->Authority}},
                         .Body = params.dump()};
  auto sig = SignCanonical(kTC3, canon, SecretKey, Region, Service, now);
  httpc::Request req;
  req.Method = "POST";
  req.URL = Base + "/";
  req.Body = canon.Body;
  req.Header = {{"Content-Type", content_type},
                {"Authorization", CanonicalAuthorization(kTC3, SecretID, sig)},
                {"X-TC-Action", std::string(action)},
                {"X-TC-Version", Version},
                {"X-TC-Timestamp", std::to_string(base::ToUnix(now))}};
  if (!Region.empty()) req.Header.emplace_back("X-TC-Region", Region);
  if (!SessionToken.empty()) req.Header.emplace_back("X-TC-Token", SessionToken);
  QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, step, std::move(req)));
  if (!j.is_object() || !j.contains("Response") || !j["Response"].is_object()) {
    return api.Fail(step, "the answer holds no Response: " + BodySnippet(j.dump()));
  }
  const auto& response = j["Response"];
  if (!response.contains("Error")) return response;
  const std::string code = StringAt(response["Error"], "Code");
  const std::string message = StringAt(response["Error"], "Message");
  if (!absent_code.empty() && code == absent_code) return nlohmann::json();
  if (code == "AuthFailure.SignatureExpire") return RequestTimeRefused(api, step, code + ": " + message);
  return api.Fail(step, message + " (" + code + ")");
}

Result<std::vector<nlohmann::json>> TC3Client::List(const base::Context& ctx, const API& api, std::string_view step,
                                                    std::string_view action, nlohmann::json params,
                                                    std::string_view list_key, std::string_view count_key,
                                                    std::string_view total_key, std::string_view absent_code) const {
  // Listings ask for this many items a page.
  constexpr long long kTC3Page = 100;
  return ListPages(ctx, api, step, "0", [&](const base::Context& c, const std::string& offset) -> Result<Page> {
    const long long at = std::stoll(offset);
    params["Offset"] = at;
    params["Limit"] = kTC3Page;
    QV_ASSIGN_OR_RETURN(auto res, Call(c, api, step, action, params, absent_code));
    if (res.is_null()) return Page{};
    QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api, step, res, list_key, "items"));
    const nlohmann::json* counts = &res;
    if (!count_key.empty()) counts = res.contains(count_key) ? &res[std::string(count_key)] : nullptr;
    long long total = counts ? IntAt(*counts, total_key, -1) : -1;
    if (total < 0) return api.Fail(step, "the answer gives no total of the listing: " + Shown(res));
    Page p{.Items = std::move(items), .Next = std::nullopt};
    const long long next = at + static_cast<long long>(p.Items.size());
    if (!p.Items.empty() && next < total) p.Next = std::to_string(next);
    return p;
  });
}

Result<AliCredentials> AliRPCClient::Credentials(const base::Context& ctx, const API& api) const {
  if (role_.empty()) return creds_;
  std::lock_guard lock(mu_);
  const base::Time now = clock_.Now();
  if (role_creds_ && now + std::chrono::minutes(5) < role_expires_) return *role_creds_;
  QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "get role credentials",
                                       Get(metadata_ + "/latest/meta-data/ram/security-credentials/" + URLEscape(role_))));
  AliCredentials c{StringAt(j, "AccessKeyId"), StringAt(j, "AccessKeySecret"), StringAt(j, "SecurityToken")};
  auto expires = base::ParseRFC3339(StringAt(j, "Expiration"));
  if (StringAt(j, "Code") != "Success" || c.AccessKeyID.empty() || c.AccessKeySecret.empty() || !expires) {
    return api.Fail("get role credentials", "the metadata service gave no credentials for the role: " +
                                                BodySnippet(StringAt(j, "Code")));
  }
  role_creds_ = c;
  role_expires_ = *expires;
  return c;
}

Result<nlohmann::json> AliRPCClient::Call(const base::Context& ctx, const API& api, std::string_view step,
                                          std::string_view action,
                                          const std::vector<std::pair<std::string, std::string>>& params) const {
  QV_ASSIGN_OR_RETURN(AliCredentials c, Credentials(ctx, api));
  // Time alone would repeat within a second; the service refuses a nonce
  // it has seen.
  QV_ASSIGN_OR_RETURN(std::string nonce, base::RandomBytes(16));
  std::string stamp = base::FormatRFC3339(clock_.Now());
  std::vector<std::pair<std::string, std::string>> q = {
      {"Action", std::string(action)}, {"Format", "JSON"}, {"Version", version_}, {"AccessKeyId", c.AccessKeyID},
      {"SignatureMethod", "HMAC-SHA1"}, {"SignatureVersion", "1.0"}, {"SignatureNonce", Hex(nonce)},
      {"Timestamp", stamp}};
  if (!c.SecurityToken.empty()) q.emplace_back("SecurityToken", c.SecurityToken);
  for (const auto& p : params) q.push_back(p);
  const std::string signature = AlibabaRPCSignature(c.AccessKeySecret, "GET", q);
  q.emplace_back("Signature", signature);
  httpc::Request req = Get(base_ + "/?" + CanonicalQuery(q));
  // The query holds the signature and any session token.
  req.ShortURLInErrors = true;
  QV_ASSIGN_OR_RETURN(auto res, api.Send(ctx, step, std::move(req)));
  auto j = ParseBounded(res.Body);
  const std::string code = j.is_object() ? StringAt(j, "Code") : "";
  if (code.starts_with("InvalidTimeStamp")) return RequestTimeRefused(api, step, code + ": " + StringAt(j, "Message"));
  if (code == "SignatureNonceUsed") {
    return api.Fail(step, "the provider saw this request's nonce before (" + code + ": " +
                              BodySnippet(StringAt(j, "Message")) + ")");
  }
  if (res.Status < 200 || res.Status > 299) return api.StatusError(step, res);
  if (j.is_discarded()) return api.Fail(step, "the answer is no JSON: " + BodySnippet(res.Body));
  if (!code.empty()) return api.Fail(step, StringAt(j, "Message") + " (" + code + ")");
  return j;
}

Result<std::vector<nlohmann::json>> AliRPCClient::List(const base::Context& ctx, const API& api, std::string_view step,
                                                       std::string_view action,
                                                       std::vector<std::pair<std::string, std::string>> params,
                                                       std::string_view path, std::string_view what) const {
  // Listings ask for this many items a page.
  constexpr int kAliPage = 100;
  return ListPages(ctx, api, step, "1", [&](const base::Context& c, const std::string& page) -> Result<Page> {
    auto q = params;
    q.emplace_back("PageNumber", page);
    q.emplace_back("PageSize", std::to_string(kAliPage));
    QV_ASSIGN_OR_RETURN(auto j, Call(c, api, step, action, q));
    QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api, step, j, path, what));
    Page p{.Items = std::move(items), .Next = std::nullopt};
    const long long n = std::stoll(page);
    const long long size = IntAt(j, "PageSize", kAliPage);
    if (!p.Items.empty() && size > 0 && n * size < IntAt(j, "TotalCount", 0)) p.Next = std::to_string(n + 1);
    return p;
  });
}

}  // namespace quorvane::acme::providers
