#include "deploy/fortigate_client_internal.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>

#include "base/base64.h"
#include "base/random.h"
#include "base/strings.h"
#include "deploy/deploy_internal.h"
#include "httpc/client.h"
#include "i18n/message.h"

namespace quorvane::deploy {
namespace {

constexpr std::chrono::seconds kFGRequestLimit{60};
constexpr std::size_t kFGMaxAnswer = 8u << 20;
constexpr std::size_t kFGRawDetail = 300;

// Marks an address that cannot form a URL; together with the transport's
// failures it counts as not reaching the device.
constexpr Sentinel errFGAddress{"invalid FortiGate address"};

constexpr std::array<fgPFXProfile, 2> kFGProfiles = {fgPFXProfile::Modern, fgPFXProfile::Legacy};

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string PercentEscape(std::string_view s, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Characters that cannot stand in the authority of a URL.
bool BadAddress(std::string_view host) {
  if (host.empty()) return true;
  return std::any_of(host.begin(), host.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\';
  });
}

fgResponse DecodeEnvelope(std::string_view body) {
  fgResponse out;
  out.Results = nlohmann::json(nlohmann::json::value_t::discarded);
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;
  if (auto it = doc.find("status"); it != doc.end() && it->is_string()) out.Status = it->get<std::string>();
  if (auto it = doc.find("error"); it != doc.end()) out.Error = *it;
  if (auto it = doc.find("cli_error"); it != doc.end() && it->is_string()) out.CLIError = it->get<std::string>();
  if (auto it = doc.find("results"); it != doc.end()) out.Results = *it;
  return out;
}

// The text of an envelope's "error": numbers as numbers, texts as they are.
std::string ErrorText(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string APIDetail(long status, const fgResponse& env, std::string_view body) {
  std::string detail = "HTTP " + std::to_string(status);
  if (!env.Error.is_null()) detail += ", " + ErrorText(env.Error);
  if (!env.CLIError.empty()) {
    detail += ": " + std::string(base::TrimSpace(env.CLIError));
  } else if (env.Status.empty()) {
    detail += ": " + std::string(base::TrimSpace(body.substr(0, kFGRawDetail)));
  }
  return detail;
}

std::string FormEncode(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += fgQueryEscape(k) + "=" + fgQueryEscape(v);
  }
  return out;
}

bool IsAPIFailure(const Error& err) {
  const i18n::LocalizedError* loc = i18n::AsLocalized(err);
  return loc != nullptr && loc->Key == "err.deploy.fortigate_api";
}

bool IsSettingRef(const fgRef& ref) {
  if (!ref.Mkey.empty()) return false;
  return std::any_of(fgSettingRefs.begin(), fgSettingRefs.end(),
                     [&](const fgRef& s) { return s.Path == ref.Path && s.Name == ref.Name; });
}

std::string NameOf(const nlohmann::json& element) {
  auto it = element.find("name");
  return it != element.end() && it->is_string() ? it->get<std::string>() : "";
}

pfxProfile FGProfile(fgPFXProfile profile) {
  if (profile == fgPFXProfile::Modern) return pbes2Profile();
  return {.KeyPBE = NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
          .KeyCipher = nullptr,
          .CertPBE = NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
          .SaltLen = 8,
          .Iterations = 2048,
          .MACDigest = EVP_sha1(),
          .MACIterations = 1,
          .MACSaltLen = 8,
          .NeedsLegacyProvider = false};
}

}  // namespace

const std::array<fgRef, 6> fgSettingRefs = {
    fgRef{.Path = "system", .Name = "global", .Mkey = "", .Vdom = ""},
    fgRef{.Path = "vpn.ssl", .Name = "settings", .Mkey = "", .Vdom = ""},
    fgRef{.Path = "user", .Name = "setting", .Mkey = "", .Vdom = ""},
    fgRef{.Path = "web-proxy", .Name = "global", .Mkey = "", .Vdom = ""},
    fgRef{.Path = "system", .Name = "dns", .Mkey = "", .Vdom = ""},
    fgRef{.Path = "system", .Name = "ftm-push", .Mkey = "", .Vdom = ""},
};

std::string fgRef::String() const {
  std::string out = Path + " " + Name;
  if (!Mkey.empty()) out += " " + base::Quote(Mkey);
  return out;
}

std::string fgPathEscape(std::string_view s) { return PercentEscape(s, false); }
std::string fgQueryEscape(std::string_view s) { return PercentEscape(s, true); }

bool fgUnreachable(const Error& err) {
  if (err.Is(errFGAddress)) return true;
  const i18n::LocalizedError* loc = i18n::AsLocalized(err);
  return loc != nullptr && loc->Key == "err.deploy.fortigate_unreachable";
}

fgClient::fgClient(std::string host, base::Secret token, std::string vdom,
                   std::shared_ptr<httpc::ConnectionPool> transport)
    : host_(std::move(host)), token_(std::move(token)), vdom_(std::move(vdom)), transport_(std::move(transport)) {}

quorvane::Result<nlohmann::json> fgClient::doRequest(const base::Context& ctx, std::string_view method,
                                                     std::string_view path,
                                                     const std::map<std::string, std::string>& query,
                                                     const std::optional<nlohmann::json>& body) const {
  if (BadAddress(host_)) {
    return Error("parse FortiGate address " + base::Quote(host_) + ": invalid host").Tag(errFGAddress);
  }
  httpc::Request req;
  req.Method = std::string(method);
  req.URL = "https://" + host_ + "/api/v2/" + std::string(path);
  if (!query.empty()) req.URL += "?" + FormEncode(query);
  req.OnlyGivenHeaders = true;
  req.Header.emplace_back("Authorization", "Bearer " + std::string(token_.View()));
  req.Header.emplace_back("Accept", "application/json");
  if (body) {
    // nlohmann's objects keep their keys sorted, so the body is in lexical order.
    req.Body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.Header.emplace_back("Content-Type", "application/json");
  }
  req.Timeout = kFGRequestLimit;
  req.MaxResponseBytes = kFGMaxAnswer;
  req.WhenTooLarge = httpc::OverLimit::Truncate;
  req.MaxRedirects = 0;
  req.Proxy = httpc::Proxy{.URL = "", .NoProxy = ""};
  // The devices' own certificates are self-signed as a rule; the token goes
  // only to the configured host.
  req.InsecureSkipVerify = true;
  req.Pool = transport_;
  auto res = httpc::Do(ctx, req);
  if (!res) return i18n::Wrap(std::move(res).error(), "err.deploy.fortigate_unreachable", host_);

  const fgResponse env = DecodeEnvelope(res->Body);
  const std::string what = std::string(method) + " " + std::string(path);
  if (res->Status == 401) return i18n::E("err.deploy.fortigate_auth", host_);
  if (res->Status == 403) return i18n::E("err.deploy.fortigate_forbidden", what);
  if (res->Status < 200 || res->Status > 299 || env.Status == "error") {
    return i18n::E("err.deploy.fortigate_api", what, APIDetail(res->Status, env, res->Body));
  }
  return env.Results;
}

std::map<std::string, std::string> fgClient::vdomQuery(std::string_view vdom) const {
  std::map<std::string, std::string> out;
  if (!vdom.empty()) out["vdom"] = std::string(vdom);
  return out;
}

quorvane::Result<std::vector<std::string>> fgClient::localNames(const base::Context& ctx) const {
  auto query = vdomQuery(vdom_);
  query["format"] = "name";
  QV_ASSIGN_OR_RETURN(nlohmann::json results, doRequest(ctx, "GET", "cmdb/vpn.certificate/local", query, std::nullopt));
  std::vector<std::string> out;
  if (results.is_null()) return out;
  if (!results.is_array()) {
    return i18n::Wrap(Error(results.is_discarded() ? "no results" : "results are no list"),
                      "err.deploy.fortigate_answer", "vpn.certificate/local");
  }
  for (const auto& entry : results) {
    if (!entry.is_object()) {
      return i18n::Wrap(Error("an entry is no object"), "err.deploy.fortigate_answer", "vpn.certificate/local");
    }
    auto it = entry.find("name");
    if (it != entry.end() && !it->is_string()) {
      return i18n::Wrap(Error("a name is no text"), "err.deploy.fortigate_answer", "vpn.certificate/local");
    }
    out.push_back(NameOf(entry));
  }
  return out;
}

quorvane::Result<bool> fgClient::holds(const base::Context& ctx, std::string_view name, X509& leaf) const {
  QV_ASSIGN_OR_RETURN(nlohmann::json results, doRequest(ctx, "GET", "cmdb/vpn.certificate/local/" + fgPathEscape(name),
                                                        vdomQuery(vdom_), std::nullopt));
  auto unexpected = [&] { return i18n::E("err.deploy.fortigate_answer", "vpn.certificate/local/" + std::string(name), ""); };
  if (!results.is_array() || results.empty() || !results.front().is_object()) return unexpected();
  const auto& first = results.front();
  auto it = first.find("certificate");
  if (it != first.end() && !it->is_string()) return unexpected();
  const std::string pem = it == first.end() ? "" : it->get<std::string>();
  // Only the first block counts; a block that does not parse is another certificate.
  auto certs = parseCertificates(firstCertificatePEM(pem));
  if (!certs || certs->empty()) return false;
  return X509_cmp(certs->front().get(), &leaf) == 0;
}

quorvane::Result<void> fgClient::importPFX(const base::Context& ctx, std::string_view name,
                                           std::string_view certificate_pem, std::string_view key_pem,
                                           std::string_view issuer_pem) const {
  Error last("no profile tried");
  for (fgPFXProfile profile : kFGProfiles) {
    QV_ASSIGN_OR_RETURN(base::Secret password, oneTimePassword());
    QV_ASSIGN_OR_RETURN(std::string pfx, encodePFXWith(password.View(), profile, certificate_pem, key_pem, issuer_pem));
    nlohmann::json body = {{"type", "pkcs12"},
                           {"certname", std::string(name)},
                           {"password", std::string(password.View())},
                           {"file_content", base::EncodeBase64(pfx)},
                           {"scope", "global"}};
    auto posted = doRequest(ctx, "POST", "monitor/vpn-certificate/local/import", {}, body);
    // The password travelled in the body only; do not keep copies of it.
    std::string& pass = body["password"].get_ref<std::string&>();
    base::WipeBytes(pass.data(), pass.size());
    if (posted) return Ok();
    last = std::move(posted).error();
    if (!IsAPIFailure(last)) break;
  }
  return i18n::Wrap(std::move(last), "err.deploy.fortigate_import", std::string(name));
}

quorvane::Result<std::vector<fgRef>> fgClient::usage(const base::Context& ctx, std::string_view name) const {
  std::vector<fgRef> out(fgSettingRefs.begin(), fgSettingRefs.end());
  std::map<std::string, std::string> base_query = {
      {"q_path", "vpn.certificate"}, {"q_name", "local"}, {"mkey", std::string(name)}};
  auto scoped = base_query;
  if (!vdom_.empty()) scoped["vdom"] = vdom_;
  auto global = base_query;
  global["scope"] = "global";
  for (const auto* query : {&scoped, &global}) {
    QV_ASSIGN_OR_RETURN(nlohmann::json results, doRequest(ctx, "GET", "monitor/system/object/usage", *query, std::nullopt));
    auto bad = [](std::string_view why) {
      return i18n::Wrap(Error(std::string(why)), "err.deploy.fortigate_answer", "object/usage");
    };
    if (results.is_null()) continue;
    if (!results.is_object()) return bad(results.is_discarded() ? "no results" : "results are no object");
    auto using_it = results.find("currently_using");
    if (using_it == results.end() || using_it->is_null()) continue;
    if (!using_it->is_array()) return bad("currently_using is no list");
    for (const auto& entry : *using_it) {
      if (!entry.is_object()) return bad("a reference is no object");
      fgRef ref;
      for (auto [key, field] : {std::pair{"path", &ref.Path}, std::pair{"name", &ref.Name},
                                std::pair{"mkey", &ref.Mkey}, std::pair{"vdom", &ref.Vdom}}) {
        auto it = entry.find(key);
        if (it == entry.end() || it->is_null()) continue;
        if (!it->is_string()) return bad(std::string(key) + " is no text");
        *field = it->get<std::string>();
      }
      if (ref.Path.empty() || ref.Name.empty()) continue;
      bool known = std::any_of(out.begin(), out.end(), [&](const fgRef& r) {
        return r.Path == ref.Path && r.Name == ref.Name && r.Mkey == ref.Mkey;
      });
      if (!known) out.push_back(std::move(ref));
    }
  }
  return out;
}

std::string fgClient::objectPath(const fgRef& ref) {
  std::string out = "cmdb/" + ref.Path + "/" + ref.Name;
  if (!ref.Mkey.empty()) out += "/" + fgPathEscape(ref.Mkey);
  return out;
}

quorvane::Result<nlohmann::json> fgClient::object(const base::Context& ctx, const fgRef& ref) const {
  QV_ASSIGN_OR_RETURN(nlohmann::json results, doRequest(ctx, "GET", objectPath(ref),
                                                        vdomQuery(ref.Vdom.empty() ? vdom_ : ref.Vdom), std::nullopt));
  if (results.is_object()) return results;
  if (results.is_array() && !results.empty() && results.front().is_object()) return results.front();
  return i18n::E("err.deploy.fortigate_answer", ref.String(), "");
}

quorvane::Result<fgClient::swapOutcome> fgClient::swap(const base::Context& ctx, std::string_view old_name,
                                                       std::string_view new_name, std::string_view protect,
                                                       const fgRef& ref) const {
  swapOutcome out;
  auto obj = object(ctx, ref);
  if (!obj) {
    // Not every model has every settings object.
    if (IsAPIFailure(obj.error()) && IsSettingRef(ref)) return out;
    return std::move(obj).error();
  }
  nlohmann::json changes = nlohmann::json::object();
  for (const auto& [field, value] : obj->items()) {
    if (field == "name" || field == "comments" || field == "comment" || field.starts_with("q_")) continue;
    fgReplacement r = replaced(value, old_name, new_name);
    if (!r.Occurred) continue;
    if (!protect.empty() && field == protect) {
      out.ProtectedNamedOld = true;
      continue;
    }
    changes[field] = std::move(r.Value);
  }
  if (changes.empty()) return out;
  auto put = doRequest(ctx, "PUT", objectPath(ref), vdomQuery(ref.Vdom.empty() ? vdom_ : ref.Vdom), changes);
  if (!put) return i18n::Wrap(std::move(put).error(), "err.deploy.fortigate_bind", ref.String(), std::string(new_name));
  for (const auto& [field, _] : changes.items()) out.Changed.push_back(field);
  return out;
}

quorvane::Result<bool> fgClient::set(const base::Context& ctx, std::string_view field, std::string_view new_name,
                                     const fgRef& ref) const {
  QV_ASSIGN_OR_RETURN(nlohmann::json obj, object(ctx, ref));
  auto it = obj.find(std::string(field));
  if (it == obj.end()) return i18n::E("err.deploy.fortigate_field", ref.String(), std::string(field));
  nlohmann::json value;
  if (it->is_array()) {
    const auto& list = *it;
    if (list.size() == 1 && list.front().is_object() && list.front().contains("name") &&
        list.front().at("name").is_string() && NameOf(list.front()) == new_name) {
      return false;
    }
    value = nlohmann::json::array({{{"name", std::string(new_name)}}});
  } else {
    if (it->is_string() && it->get<std::string>() == new_name) return false;
    value = std::string(new_name);
  }
  nlohmann::json body = {{std::string(field), std::move(value)}};
  auto put = doRequest(ctx, "PUT", objectPath(ref), vdomQuery(ref.Vdom.empty() ? vdom_ : ref.Vdom), body);
  if (!put) {
    if (fgUnreachable(put.error())) return std::move(put).error();
    return i18n::Wrap(std::move(put).error(), "err.deploy.fortigate_bind", ref.String(), std::string(new_name));
  }
  return true;
}

quorvane::Result<void> fgClient::remove(const base::Context& ctx, std::string_view name) const {
  QV_RETURN_IF_ERROR(
      doRequest(ctx, "DELETE", "cmdb/vpn.certificate/local/" + fgPathEscape(name), vdomQuery(vdom_), std::nullopt));
  return Ok();
}

quorvane::Result<std::string> encodePFXWith(std::string_view password, fgPFXProfile profile,
                                            std::string_view certificate_pem, std::string_view key_pem,
                                            std::string_view issuer_pem) {
  return encodePFXProfile(password, FGProfile(profile), certificate_pem, key_pem, issuer_pem);
}

quorvane::Result<base::Secret> oneTimePassword() {
  QV_ASSIGN_OR_RETURN(std::string raw, base::RandomBytes(18));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  base::WipeBytes(raw.data(), raw.size());
  return base::Secret(std::move(out));
}

fgReplacement replaced(const nlohmann::json& value, std::string_view old_name, std::string_view new_name) {
  if (value.is_string()) {
    if (value.get<std::string>() == old_name) return {.Value = std::string(new_name), .Occurred = true};
    return {.Value = value, .Occurred = false};
  }
  if (!value.is_array()) return {.Value = value, .Occurred = false};
  if (!std::all_of(value.begin(), value.end(), [](const nlohmann::json& e) { return e.is_object(); })) {
    return {.Value = value, .Occurred = false};
  }
  fgReplacement out{.Value = nlohmann::json::array(), .Occurred = false};
  std::vector<std::string> seen;
  for (const auto& element : value) {
    std::string name = NameOf(element);
    if (name == old_name) {
      out.Occurred = true;
      name = std::string(new_name);
    }
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    out.Value.push_back({{"name", name}});
  }
  return out;
}

}  // namespace quorvane::deploy
