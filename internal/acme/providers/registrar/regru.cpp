// REG.RU's REG.API 2. Follows reg.com/support/help/api2 (REG.API 2.0):
// POSTs to https://api.reg.ru/api/regru2/<category>/<function> with the
// form fields input_format=json and input_data, a JSON object that holds
// username and password beside the function's parameters; answers are JSON
// with result "success" or "error" (error_code, error_text), and functions
// over a list of domains answer per domain the same way. The functions
// used: service/get_list (servtype domain) to find the zone,
// zone/get_resource_records (rrs with subname, rectype and content),
// zone/add_txt (subdomain, text) and zone/remove_record (subdomain,
// record_type, content). An account may also require a client
// certificate, REGRU_TLS_CERT with its key REGRU_TLS_KEY. Only the
// reference's introduction and contents could be read here; the zone
// functions' parameters and answers follow this program's reading of their
// sections, and whether zone/add_txt takes a TTL is unknown, so
// REGRU_TTL is not sent.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "ossl/ossl.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kRegRuAPI = "https://api.reg.ru/api/regru2";

class regruProvider final : public RESTProvider {
 public:
  regruProvider(std::string base, RESTSettings settings, std::string user, std::string password)
      : RESTProvider(std::move(base), std::move(settings)), user_(std::move(user)), password_(std::move(password)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string sub = Label(ch.FQDN, zone);
    QV_ASSIGN_OR_RETURN(bool present, Holds(ctx, zone, sub, ch.Value));
    if (present) return Ok();
    return DomainCall(ctx, "add record", "zone/add_txt", zone, {{"subdomain", sub}, {"text", ch.Value}});
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string sub = Label(ch.FQDN, zone);
    QV_ASSIGN_OR_RETURN(bool present, Holds(ctx, zone, sub, ch.Value));
    if (!present) return Ok();
    return DomainCall(ctx, "delete record", "zone/remove_record", zone,
                      {{"subdomain", sub}, {"record_type", "TXT"}, {"content", ch.Value}});
  }

 private:
  static std::string Label(std::string_view fqdn, const std::string& zone) {
    std::string rel = RelativeName(Dotless(fqdn), zone);
    return rel.empty() ? "@" : rel;
  }

  // The answer member of a successful call; result "error" fails with the
  // API's text and code. The login travels in the body, never in the URL.
  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string_view function,
                              nlohmann::json input) const {
    input["username"] = user_;
    input["password"] = password_;
    input["output_content_type"] = "plain";
    httpc::Request req{.Method = "POST", .URL = base_ + "/" + std::string(function)};
    req.Header.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.Body = FormBody({{"input_format", "json"}, {"input_data", input.dump()}});
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, step, std::move(req)));
    if (!j.is_object()) return api_.Fail(step, "the answer is no REG.API answer: " + Shown(j));
    if (StringAt(j, "result") != "success") return api_.Fail(step, Refusal(j));
    return j.contains("answer") ? j["answer"] : nlohmann::json::object();
  }

  static std::string Refusal(const nlohmann::json& j) {
    std::string text = StringAt(j, "error_text");
    if (text.empty()) text = "the call failed";
    if (std::string code = StringAt(j, "error_code"); !code.empty()) text += " (" + code + ")";
    return BodySnippet(text);
  }

  // A call over one domain: the domain's own answer must be a success too.
  Result<nlohmann::json> DomainAnswer(const base::Context& ctx, std::string_view step, std::string_view function,
                                      const std::string& zone, nlohmann::json input) const {
    input["domains"] = nlohmann::json::array({{{"dname", zone}}});
    QV_ASSIGN_OR_RETURN(auto answer, Call(ctx, step, function, std::move(input)));
    QV_ASSIGN_OR_RETURN(auto domains, ArrayAt(api_, step, answer, "domains", "domains"));
    for (const auto& d : domains) {
      if (Dotless(StringAt(d, "dname")) != zone) continue;
      if (StringAt(d, "result") != "success") return api_.Fail(step, Refusal(d));
      return d;
    }
    return api_.Fail(step, "the answer says nothing of " + zone);
  }
  Result<void> DomainCall(const base::Context& ctx, std::string_view step, std::string_view function,
                          const std::string& zone, nlohmann::json input) const {
    QV_RETURN_IF_ERROR(DomainAnswer(ctx, step, function, zone, std::move(input)));
    return Ok();
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto answer, Call(ctx, "find zone", "service/get_list", {{"servtype", "domain"}}));
    QV_ASSIGN_OR_RETURN(auto services, ArrayAt(api_, "find zone", answer, "services", "services"));
    std::vector<std::string> names;
    for (const auto& s : services) names.push_back(Dotless(StringAt(s, "dname")));
    return FindZoneInListing(api_, fqdn, names);
  }

  Result<bool> Holds(const base::Context& ctx, const std::string& zone, const std::string& sub,
                     const std::string& value) const {
    QV_ASSIGN_OR_RETURN(auto d, DomainAnswer(ctx, "list records", "zone/get_resource_records", zone, nlohmann::json::object()));
    QV_ASSIGN_OR_RETURN(auto rrs, ArrayAt(api_, "list records", d, "rrs", "records"));
    for (const auto& rr : rrs) {
      if (!rr.is_object()) return api_.Fail("list records", "a listed record is no object");
      if (StringAt(rr, "subname") == sub && StringAt(rr, "rectype") == "TXT" && Unquoted(StringAt(rr, "content")) == value) {
        return true;
      }
    }
    return false;
  }

  std::string user_, password_;
};

// The certificate and key a variable names: PEM text itself, or a file.
Result<std::string> PEMOrFile(std::string_view variable, const std::string& value) {
  if (value.starts_with("-----BEGIN")) return value;
  return ReadVariableFile(variable, value);
}

// Fails unless cert_pem holds a certificate and key_pem the private key of it.
Result<void> CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  ossl::BIOPtr cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  ossl::BIOPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!cert_bio || !key_bio) return Error("regru: out of memory");
  ossl::X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Error("regru: REGRU_TLS_CERT holds no readable PEM certificate");
  // No passphrase: without a callback of its own OpenSSL would ask for one on the terminal.
  auto no_passphrase = [](char*, int, int, void*) { return 0; };
  ossl::PKeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) return Error("regru: REGRU_TLS_KEY holds no readable unencrypted PEM private key");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return Error("regru: the key in REGRU_TLS_KEY does not belong to the certificate in REGRU_TLS_CERT");
  }
  return Ok();
}

}  // namespace

DNSProviderFactory RegRuFactory(const BuiltinOptions& options) {
  return MakeFactory("regru", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("REGRU_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("REGRU_PASSWORD"));
    auto cert_var = b.V.Get("REGRU_TLS_CERT");
    auto key_var = b.V.Get("REGRU_TLS_KEY");
    if (cert_var.has_value() != key_var.has_value()) {
      return Error(cert_var ? "regru: REGRU_TLS_CERT needs its key in REGRU_TLS_KEY"
                            : "regru: REGRU_TLS_KEY needs its certificate in REGRU_TLS_CERT");
    }
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "regru", "REGRU",
                                                        {.TTL = 300, .HTTPTimeout = 30, .PropagationTimeout = 60,
                                                         .PollingInterval = 2}));
    if (cert_var) {
      QV_ASSIGN_OR_RETURN(std::string cert, PEMOrFile("REGRU_TLS_CERT", *cert_var));
      QV_ASSIGN_OR_RETURN(std::string key, PEMOrFile("REGRU_TLS_KEY", *key_var));
      QV_RETURN_IF_ERROR(CheckKeyPair(cert, key));
      settings.Api.SetClientCertificate(std::move(cert), std::move(key));
    }
    return std::unique_ptr<DNSProvider>(
        std::make_unique<regruProvider>(b.BaseURL("regru", kRegRuAPI), std::move(settings), user, password));
  });
}

}  // namespace quorvane::acme::providers
