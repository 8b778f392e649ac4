#pragma once

// What the integrations with signed requests share: refusals of the
// request time told as such, and the answer's own clock read.
// Included by the files of acme/providers only.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "acme/providers/common.h"
#include "acme/providers/signing.h"
#include "base/clock.h"
#include "base/error.h"
#include "httpc/client.h"

namespace quorvane::acme::providers {

// "<provider>: <step>: the provider refused the request time (<detail>);
// check this machine's clock". detail is the provider's code and message.
Error RequestTimeRefused(const API& api, std::string_view step, std::string_view detail);

// An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(base::Time t);
// The time of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), or nullopt.
std::optional<base::Time> ParseIMFDate(std::string_view text);

// Whether the Date of res lies more than window away from now: a refusal
// that comes with such a date is one of the request time.
bool DateFarFrom(const httpc::Response& res, base::Time now, std::chrono::seconds window);

// What a signature covers of a request's URL: host (with port), the path
// as sent, and the query's pairs, percent-decoded.
struct SignedURL {
  std::string Authority, Path;
  std::vector<std::pair<std::string, std::string>> Query;
};
std::optional<SignedURL> SplitSignedURL(std::string_view url);

// How one canonical-request scheme signs a whole request: the date header
// (basic ISO 8601 stamp), headers that join it (a nonce), an optional
// header with the body's hex SHA-256, all signed with host and the
// Content-Type when the request has one.
struct RequestSigning {
  const CanonicalScheme* Scheme = nullptr;
  std::string KeyID, Secret, Region, Service;
  std::string DateHeader;      // "X-Sdk-Date"
  std::string BodyHashHeader;  // "X-Content-Sha256", or empty
};
// Adds the date, body hash, extra headers and Authorization to req.
void SignRequest(httpc::Request& req, const RequestSigning& how, base::Time now,
                 const std::vector<std::pair<std::string, std::string>>& extra = {});

// Tencent Cloud API 3.0: every action a JSON POST to the service's
// address, signed with TC3-HMAC-SHA256 over content-type and host.
struct TC3Client {
  std::string Base;  // "https://dnspod.tencentcloudapi.com", no trailing slash
  std::string Service, Version, Region;
  std::string SecretID, SecretKey, SessionToken;
  const base::Clock* Clock = nullptr;

  // The "Response" object of action's answer. An error answer fails with
  // the provider's message and code, a refused request time says so; an
  // error whose code is absent_code gives null instead (an empty listing).
  Result<nlohmann::json> Call(const base::Context& ctx, const API& api, std::string_view step, std::string_view action,
                              const nlohmann::json& params, std::string_view absent_code = "") const;
  // Every item of an Offset/Limit listing of action: the items in the
  // array list_key, the total in total_key (inside the object count_key
  // where that is not empty). The absent code gives an empty listing.
  Result<std::vector<nlohmann::json>> List(const base::Context& ctx, const API& api, std::string_view step,
                                           std::string_view action, nlohmann::json params, std::string_view list_key,
                                           std::string_view count_key, std::string_view total_key,
                                           std::string_view absent_code = "") const;
};

// Alibaba Cloud's RPC APIs (alidns, ESA): GET requests whose query holds
// the common parameters and the signature. The key comes from the
// variables, or for a RAM role from the instance metadata service.
struct AliCredentials {
  std::string AccessKeyID, AccessKeySecret, SecurityToken;
};
class AliRPCClient {
 public:
  // metadata: the metadata service's address, used when ram_role is set.
  AliRPCClient(std::string base, std::string version, AliCredentials creds, std::string ram_role,
               std::string metadata, const base::Clock& clock)
      : base_(std::move(base)), version_(std::move(version)), creds_(std::move(creds)), role_(std::move(ram_role)),
        metadata_(std::move(metadata)), clock_(clock) {}

  // The answer of action. An error answer fails with the provider's
  // message and code; a refused time or nonce says so.
  Result<nlohmann::json> Call(const base::Context& ctx, const API& api, std::string_view step, std::string_view action,
                              const std::vector<std::pair<std::string, std::string>>& params) const;
  // Every item of a PageNumber/PageSize listing of action: the items at
  // path (a/b), while TotalCount says more follow.
  Result<std::vector<nlohmann::json>> List(const base::Context& ctx, const API& api, std::string_view step,
                                           std::string_view action,
                                           std::vector<std::pair<std::string, std::string>> params,
                                           std::string_view path, std::string_view what) const;

 private:
  // The key to sign with: the variables', or the role's, asked again
  // shortly before it expires.
  Result<AliCredentials> Credentials(const base::Context& ctx, const API& api) const;

  std::string base_, version_;
  AliCredentials creds_;
  std::string role_, metadata_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  mutable std::optional<AliCredentials> role_creds_;
  mutable base::Time role_expires_{};
};

// The integration of Websupport's REST API v1 family (Websupport and
// Active24 run the same API under their own addresses): code's variables
// under prefix, usual the API address.
DNSProviderFactory WebsupportFamilyFactory(std::string_view code, std::string_view prefix, std::string_view usual,
                                           int ttl, int sequence, const BuiltinOptions& options);

}  // namespace quorvane::acme::providers
