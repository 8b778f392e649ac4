#pragma once

// The FortiOS REST client of the FortiGate target. Included by deploy/*.cpp
// and the package's tests only.

#include <nlohmann/json.hpp>
#include <openssl/types.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"

namespace quorvane::httpc {
class ConnectionPool;
}

namespace quorvane::deploy {

// The answer envelope of every request; other keys are ignored.
struct fgResponse {
  std::string Status;                 // empty: details show the start of the body
  nlohmann::json Error;               // null when absent
  std::string CLIError;
  nlohmann::json Results;             // discarded when absent
};

// One configuration object of the device.
struct fgRef {
  std::string Path;  // "system", "vpn.ssl", "firewall"
  std::string Name;  // "global", "settings", "vip"
  std::string Mkey;  // a table entry's key; empty for a settings object
  std::string Vdom;  // empty: the client's
  // `system global`, or `firewall vip "web"`.
  std::string String() const;
};

// The settings objects examined for every certificate, in this order.
extern const std::array<fgRef, 6> fgSettingRefs;

// The two encodings tried for an import, in this order.
enum class fgPFXProfile {
  Modern,  // PBES2 with AES-256-CBC, HMAC-SHA-256; 2048 iterations; 16-byte salts
  Legacy,  // SHA-1 and three-key Triple DES for key and certificates, HMAC-SHA-1 (one iteration); 8-byte salts
};

// A failure to reach the device: a malformed address, or one of the
// transport ("err.deploy.fortigate_unreachable").
bool fgUnreachable(const Error& err);

// A fresh one per deployment. Requests go directly (never through a proxy)
// and accept whatever certificate the device presents: its own certificate
// is self-signed as a rule. The token goes only to host. Each request and
// its answer body are limited to 60 s (and ctx), answers to 8 MiB.
// Holds no mutable state; one deployment uses it at a time.
class fgClient {
 public:
  // transport null: each request opens its own connections.
  fgClient(std::string host, base::Secret token, std::string vdom,
           std::shared_ptr<httpc::ConnectionPool> transport = nullptr);

  const std::string& Host() const { return host_; }

  // One request to "https://HOST/api/v2/" + path; query keys and JSON body
  // keys go out in lexical order. Returns the envelope's raw results (a
  // discarded value when it has none). Failures: "err.deploy.fortigate_unreachable",
  // "_auth" (401), "_forbidden" (403), "_api" (any other non-2xx status or
  // an envelope with status "error"); a malformed address is a plain error.
  quorvane::Result<nlohmann::json> doRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                                             const std::map<std::string, std::string>& query,
                                             const std::optional<nlohmann::json>& body) const;

  // The device's local certificate names, in its order.
  quorvane::Result<std::vector<std::string>> localNames(const base::Context& ctx) const;
  // Whether the local certificate name is exactly leaf (its first PEM block).
  quorvane::Result<bool> holds(const base::Context& ctx, std::string_view name, X509& leaf) const;
  // Imports the material under name, modern encoding first; on an API
  // refusal the legacy encoding follows with a new password. Failure:
  // "err.deploy.fortigate_import" around the last failure.
  quorvane::Result<void> importPFX(const base::Context& ctx, std::string_view name, std::string_view certificate_pem,
                                   std::string_view key_pem, std::string_view issuer_pem) const;
  // fgSettingRefs, then every other object that the device reports using
  // name (scoped to vdom, then globally), each once.
  quorvane::Result<std::vector<fgRef>> usage(const base::Context& ctx, std::string_view name) const;
  // "cmdb/PATH/NAME[/MKEY]", the key escaped as one segment.
  static std::string objectPath(const fgRef& ref);
  // The object's fields (of a list answer, the first object's).
  quorvane::Result<nlohmann::json> object(const base::Context& ctx, const fgRef& ref) const;

  struct swapOutcome {
    std::vector<std::string> Changed;  // sorted
    bool ProtectedNamedOld = false;
  };
  // Moves every field of ref that names old_name to new_name in one write,
  // except the field protect, of which it only reports whether it named
  // old_name. A settings object the device cannot read is skipped.
  // Failure: "err.deploy.fortigate_bind" for the write.
  quorvane::Result<swapOutcome> swap(const base::Context& ctx, std::string_view old_name, std::string_view new_name,
                                     std::string_view protect, const fgRef& ref) const;
  // Sets field of ref to new_name alone; false when it was that already.
  // "err.deploy.fortigate_field" when ref has no such field.
  quorvane::Result<bool> set(const base::Context& ctx, std::string_view field, std::string_view new_name,
                             const fgRef& ref) const;
  // Deletes the local certificate name.
  quorvane::Result<void> remove(const base::Context& ctx, std::string_view name) const;

 private:
  std::map<std::string, std::string> vdomQuery(std::string_view vdom) const;

  std::string host_;
  base::Secret token_;
  std::string vdom_;
  std::shared_ptr<httpc::ConnectionPool> transport_;
};

// PKCS#12 bytes of the key, the first certificate of certificate_pem and,
// as further certificates, the issuer PEM's followed by the rest of
// certificate_pem. Fails like EncodePFX.
quorvane::Result<std::string> encodePFXWith(std::string_view password, fgPFXProfile profile,
                                            std::string_view certificate_pem, std::string_view key_pem,
                                            std::string_view issuer_pem);
// 36 lower-case hexadecimal characters from the secure random source.
quorvane::Result<base::Secret> oneTimePassword();

struct fgReplacement {
  nlohmann::json Value;
  bool Occurred = false;
};
// A text becomes new_name when it is old_name; a list of objects becomes a
// list of objects holding only their names, old_name turned into new_name
// and each name once; anything else (and a list with another element)
// stays as it is.
fgReplacement replaced(const nlohmann::json& value, std::string_view old_name, std::string_view new_name);

// Escapes s as one URL path segment ("/" included) or as a form value.
std::string fgPathEscape(std::string_view s);
std::string fgQueryEscape(std::string_view s);

}  // namespace quorvane::deploy
