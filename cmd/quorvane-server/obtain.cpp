#include "obtain.h"

#include <nlohmann/json.hpp>

#include "acme/acme.h"
#include "base/strings.h"
#include "deploy/file_deployer.h"
#include "i18n/message.h"
#include "svc/stop_signals.h"
#include "webroot/webroot.h"

namespace quorvane::servercmd {
namespace {

// A flag whose value is a secret: kept as a Secret, and with no text form,
// so neither the usage nor anything else can print it.
class secretValue final : public cli::Value {
 public:
  explicit secretValue(base::Secret* target) : target_(target) {}
  Result<void> Set(std::string_view text) override {
    *target_ = base::Secret(text);
    return Ok();
  }
  std::string String() const override { return ""; }
  std::string_view Kind() const override { return "string"; }

 private:
  base::Secret* target_;
};

constexpr std::string_view kExampleCommand =
    "quorvane-server obtain -domain example.com -email admin@example.com -out ./certs/example.com";

// Order failures already read "obtain certificate: ..."; the others (no
// directory, no account) name their own step and get the phrase here.
Error issuanceError(Error cause) {
  const i18n::LocalizedError* part = i18n::AsLocalized(cause);
  if (part != nullptr && part->Key.starts_with("err.acme.obtain")) return cause;
  return Wrap("obtain certificate", std::move(cause));
}

void printObtainUsage(const cli::FlagSet& fs) {
  Print(fs.Output(), std::string(
                         "quorvane-server obtain - issue or renew a certificate directly via ACME\n"
                         "\n"
                         "Usage:\n"
                         "  ") + std::string(kExampleCommand) +
                         " [flags]\n"
                         "\n"
                         "DNS-01 credentials are passed to the ACME client through provider-specific environment\n"
                         "variables, for example HETZNER_API_TOKEN or CLOUDFLARE_DNS_API_TOKEN. Set them before\n"
                         "running this command.\n"
                         "\n"
                         "Where this machine's own resolver answers authoritatively for the zone with other\n"
                         "contents than the public internet (split-horizon DNS), pass public resolvers with\n"
                         "-dns-resolver: otherwise the propagation check never sees the challenge record.\n"
                         "  " + std::string(kExampleCommand) +
                         " -challenge dns-01 -dns-provider hetzner -dns-resolver cloudflare\n"
                         "\n"
                         "Flags:\n");
  fs.PrintDefaults();
}

}  // namespace

Result<std::string> parseChallenge(std::string_view value) {
  std::string v = base::ToLowerASCII(base::TrimSpace(value));
  if (v == "http-01" || v == "http") return std::string(acme::kHTTP01);
  if (v == "dns-01" || v == "dns") return std::string(acme::kDNS01);
  if (v == "tls-alpn-01" || v == "tls-alpn" || v == "alpn") return std::string(acme::kTLSALPN01);
  return Error("unknown challenge type " + base::Quote(value) + " (use http-01, dns-01 or tls-alpn-01)");
}

std::string resolveCADir(std::string_view value) {
  std::string v = base::ToLowerASCII(base::TrimSpace(value));
  if (v.empty() || v == "staging" || v == "stage" || v == "test") return std::string(acme::kLetsEncryptStaging);
  if (v == "production" || v == "prod" || v == "live") return std::string(acme::kLetsEncryptProduction);
  return std::string(value);
}

std::string describeCA(std::string_view value) {
  std::string v = base::ToLowerASCII(base::TrimSpace(value));
  if (v.empty() || v == "staging" || v == "stage" || v == "test") return "Let's Encrypt staging";
  if (v == "production" || v == "prod" || v == "live") return "Let's Encrypt production";
  return std::string(value);
}

std::unique_ptr<obtainOptions> defineObtainFlags(cli::FlagSet& fs) {
  auto o = std::make_unique<obtainOptions>();
  fs.ListVar(&o->domains, "domain",
             "domain name to include (repeatable or comma-separated); the first is the common name");
  fs.StringVar(&o->email, "email", "", "ACME account contact email (required)");
  fs.StringVar(&o->ca, "ca", "staging", "ACME directory: \"staging\", \"production\" or a custom directory URL");
  fs.StringVar(&o->challenge, "challenge", "http-01", "challenge type: http-01, dns-01 or tls-alpn-01");
  fs.StringVar(&o->dnsProvider, "dns-provider", "",
               "DNS provider code for dns-01, such as hetzner or cloudflare; its credentials are read from "
               "environment variables");
  fs.StringVar(&o->keyType, "key", "ec256", "certificate key type: ec256, ec384, rsa2048 or rsa4096");
  fs.StringVar(&o->out, "out", "", "output directory for the certificate files (required)");
  fs.ListVar(&o->dnsResolvers, "dns-resolver",
             "recursive nameserver for dns-01 zone lookup and propagation checks (repeatable or comma-separated); a "
             "preset code, an address or host:port. Empty uses the system resolvers");
  fs.StringVar(&o->httpIface, "http-iface", "", "bind interface for the HTTP-01 challenge server (empty = all)");
  fs.StringVar(&o->httpPort, "http-port", "80", "bind port for the HTTP-01 challenge server");
  fs.StringVar(&o->httpWebroot, "http-webroot", "",
               "solve HTTP-01 through this web server document root instead of the integrated challenge server");
  fs.StringVar(&o->tlsIface, "tls-iface", "", "bind interface for the TLS-ALPN-01 listener (empty = all)");
  fs.StringVar(&o->tlsPort, "tls-port", "443", "bind port for the TLS-ALPN-01 listener");
  fs.StringVar(&o->eabKID, "eab-kid", "", "External Account Binding key identifier (if required by the CA)");
  fs.Var(std::make_unique<secretValue>(&o->eabHMAC), "eab-hmac",
         "External Account Binding HMAC key (if required by the CA)");
  fs.DurationVar(&o->timeout, "timeout", std::chrono::minutes(5), "overall timeout for the issuance");
  return o;
}

Result<void> runObtain(const Process& proc, std::span<const std::string> args) {
  // 1.-2. Flags; help is no failure here.
  cli::FlagSet fs("obtain", proc.Err);
  auto o = defineObtainFlags(fs);
  fs.SetUsage([&fs] { printObtainUsage(fs); });
  if (auto parsed = fs.Parse(args); !parsed) {
    if (parsed.error().Is(cli::ErrHelp)) return Ok();
    return std::move(parsed).error();
  }

  // 3. Checks, in this order.
  if (o->domains.empty()) return Error("at least one -domain is required");
  if (o->email.empty()) return Error("-email is required");
  if (o->out.empty()) return Error("-out output directory is required");
  QV_ASSIGN_OR_RETURN(std::string challenge, parseChallenge(o->challenge));
  if (challenge == acme::kDNS01 && o->dnsProvider.empty()) return Error("dns-01 requires -dns-provider");

  // 4. The order. No account key: each run registers a new account.
  acme::Request req;
  req.CADirURL = resolveCADir(o->ca);
  req.Email = o->email;
  req.Domains = o->domains;
  req.KeyType = base::ToLowerASCII(o->keyType);
  req.ChallengeType = challenge;
  req.DNSProvider = o->dnsProvider;
  req.Resolvers = o->dnsResolvers;
  req.HTTPIface = o->httpIface;
  req.HTTPPort = o->httpPort;
  req.TLSIface = o->tlsIface;
  req.TLSPort = o->tlsPort;
  req.EABKID = o->eabKID;
  req.EABHMAC = std::move(o->eabHMAC);
  std::optional<webroot::Provider> web;
  if (!o->httpWebroot.empty() && challenge == acme::kHTTP01) {
    web.emplace(o->httpWebroot);
    req.HTTPProvider = &*web;
  }

  // 5. Ended by Ctrl+C, SIGTERM or the time limit.
  QV_ASSIGN_OR_RETURN(auto watch, svc::SignalWatch::Start(base::Context::Background()));
  auto [ctx, cancel] = base::WithTimeout(watch->Context(), o->timeout);

  // 6.-7.
  Print(proc.Out, "Requesting certificate for " + base::Join(req.Domains, ", ") + " via " + challenge + " (" +
                      describeCA(o->ca) + ")...\n");
  auto cert = acme::Obtain(ctx, req);
  cancel();
  if (!cert) return issuanceError(std::move(cert).error());

  // 8.-9. The files, through the file target.
  deploy::Bundle bundle{.Domain = cert->Domain,
                        .CertificatePEM = cert->CertificatePEM,
                        .PrivateKeyPEM = std::move(cert->PrivateKeyPEM),
                        .IssuerPEM = cert->IssuerPEM};
  auto written = deploy::FileDeployer().Deploy(base::Context::Background(), bundle, nlohmann::json{{"path", o->out}});
  if (!written) return Wrap("write certificate", std::move(written).error());
  Print(proc.Out, written->Message + "\n");
  return Ok();
}

}  // namespace quorvane::servercmd
