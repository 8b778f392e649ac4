// Dynamic updates (RFC 2136) to a name server, signed with TSIG.

#include <cstdlib>
#include <memory>

#include "acme/dns_lookup.h"
#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/hostport.h"
#include "base/ldns_include.h"
#include "base/sock.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

struct ResolverFree {
  void operator()(ldns_resolver* r) const { ldns_resolver_deep_free(r); }
};
struct PacketFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RRFree {
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
struct RRListFree {
  void operator()(ldns_rr_list* l) const { ldns_rr_list_deep_free(l); }
};
struct RDFFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};

struct tsigKey {
  std::string Name, Algorithm, Secret;  // Secret in Base64
};

// The algorithm names ldns knows, from the names operators write.
Result<std::string> TSIGAlgorithm(std::string_view text) {
  std::string a = base::ToLowerASCII(base::TrimSpace(text));
  if (a.ends_with('.')) a.pop_back();
  if (a == "hmac-md5" || a == "hmac-md5.sig-alg.reg.int") return std::string("hmac-md5.sig-alg.reg.int.");
  for (const char* known : {"hmac-sha1", "hmac-sha224", "hmac-sha256", "hmac-sha384", "hmac-sha512"}) {
    if (a == known) return a + ".";
  }
  if (a == "gss-tsig") return Error("DNSUPDATE_TSIG_ALGORITHM: GSS-TSIG (Kerberos) is not supported");
  return Error("DNSUPDATE_TSIG_ALGORITHM: unknown TSIG algorithm " + base::Quote(text));
}

// The first key of a file as tsig-keygen writes it:
//   key "name" { algorithm hmac-sha256; secret "base64"; };
Result<tsigKey> ReadKeyFile(const std::string& path) {
  auto text = ReadVariableFile("DNSUPDATE_TSIG_FILE", path);
  if (!text) return text.error();
  auto quoted_after = [&](std::string_view word, std::size_t from) -> std::string {
    auto at = text->find(word, from);
    if (at == std::string::npos) return "";
    auto open = text->find('"', at + word.size());
    auto semi = text->find(';', at + word.size());
    if (open == std::string::npos || (semi != std::string::npos && semi < open)) return "";
    auto close = text->find('"', open + 1);
    return close == std::string::npos ? "" : text->substr(open + 1, close - open - 1);
  };
  tsigKey key;
  key.Name = quoted_after("key", 0);
  key.Secret = quoted_after("secret", 0);
  auto alg = text->find("algorithm");
  if (alg != std::string::npos) {
    auto end = text->find(';', alg);
    key.Algorithm = std::string(base::TrimSpace(text->substr(alg + 9, end == std::string::npos ? 0 : end - alg - 9)));
  }
  if (key.Name.empty() || key.Secret.empty()) {
    return Error("DNSUPDATE_TSIG_FILE: " + path + " holds no key with a name and a secret");
  }
  return key;
}

// "host" or "host:port" to "ip:port"; names are resolved once, here.
Result<std::string> ServerAddress(std::string_view text) {
  std::string host(text);
  std::string port = "53";
  if (auto hp = base::SplitHostPort(text)) {
    host = std::string(hp->Host);
    port = std::string(hp->Port);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Error("DNSUPDATE_NAMESERVER: " + base::Quote(text) + ": " + base::ResolveErrorText(rc));
  }
  char ip[NI_MAXHOST];
  int rc = getnameinfo(res->ai_addr, res->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(res);
  if (rc != 0) return Error("DNSUPDATE_NAMESERVER: " + base::Quote(text) + ": " + base::ResolveErrorText(rc));
  return base::JoinHostPort(ip, port);
}

std::string RcodeText(ldns_pkt_rcode rcode) {
  for (auto* lt = ldns_rcodes; lt->name != nullptr; lt++) {
    if (lt->id == static_cast<int>(rcode)) return lt->name;
  }
  return std::to_string(rcode);
}

class rfc2136Provider final : public DNSProvider {
 public:
  rfc2136Provider(std::string server, std::optional<tsigKey> key, std::vector<std::string> zones, int ttl,
                  std::chrono::seconds timeout, PropagationTiming timing)
      : server_(std::move(server)), key_(std::move(key)), zones_(std::move(zones)), ttl_(ttl), timeout_(timeout),
        timing_(timing) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    return Update(ctx, ch, /*add=*/true);
  }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    return Update(ctx, ch, /*add=*/false);
  }
  PropagationTiming Timing() const override { return timing_; }

 private:
  Result<std::string> Zone(const base::Context& ctx, std::string_view fqdn) const {
    if (!zones_.empty()) {
      if (auto z = LongestZone(fqdn, zones_)) return *z + ".";
      return Error("rfc2136: none of DNSUPDATE_ZONES holds " + Dotless(fqdn));
    }
    // The server is authoritative for the zone, so it also knows its apex.
    DNSLookup lookup({server_}, timeout_);
    auto zone = lookup.FindZone(ctx, fqdn);
    if (!zone) return Wrap("rfc2136", std::move(zone).error());
    return *zone;
  }

  Result<void> Update(const base::Context& ctx, const DNSChallenge& ch, bool add) const {
    const std::string step = add ? "rfc2136: add TXT record" : "rfc2136: remove TXT record";
    QV_RETURN_IF_ERROR(ctx.Check());
    QV_ASSIGN_OR_RETURN(std::string zone, Zone(ctx, ch.FQDN));

    // The value goes into the record as one quoted string; a quote or
    // backslash inside it (base64url never has one) is escaped.
    std::string value;
    for (char c : ch.Value) {
      if (c == '"' || c == '\\') value.push_back('\\');
      value.push_back(c);
    }
    std::string text = Dotless(ch.FQDN) + ". " + std::to_string(add ? ttl_ : 0) + " IN TXT \"" + value + "\"";
    ldns_rr* raw = nullptr;
    if (ldns_rr_new_frm_str(&raw, text.c_str(), 0, nullptr, nullptr) != LDNS_STATUS_OK || raw == nullptr) {
      return Error(step + ": cannot form the record for " + Dotless(ch.FQDN));
    }
    std::unique_ptr<ldns_rr, RRFree> rr(raw);
    // Deleting one value of a set: class NONE, TTL 0 (RFC 2136, 2.5.4).
    if (!add) ldns_rr_set_class(rr.get(), LDNS_RR_CLASS_NONE);

    std::unique_ptr<ldns_rr_list, RRListFree> updates(ldns_rr_list_new());
    ldns_rr_list_push_rr(updates.get(), rr.release());
    ldns_rdf* zone_rdf = ldns_dname_new_frm_str(zone.c_str());
    if (zone_rdf == nullptr) return Error(step + ": bad zone name " + zone);
    std::unique_ptr<ldns_pkt, PacketFree> pkt(
        ldns_update_pkt_new(zone_rdf, LDNS_RR_CLASS_IN, nullptr, updates.get(), nullptr));
    if (!pkt) return Error(step + ": out of memory");

    QV_ASSIGN_OR_RETURN(auto res, Resolver());
    if (key_) {
      if (ldns_update_pkt_tsig_add(pkt.get(), res.get()) != LDNS_STATUS_OK) {
        return Error(step + ": cannot sign the update with TSIG key " + base::Quote(key_->Name));
      }
    }
    ldns_pkt* answer_raw = nullptr;
    ldns_status st = ldns_resolver_send_pkt(&answer_raw, res.get(), pkt.get());
    std::unique_ptr<ldns_pkt, PacketFree> answer(answer_raw);
    if (st == LDNS_STATUS_CRYPTO_TSIG_BOGUS) {
      // A server that refuses the key answers unsigned, so the answer fails
      // verification; its code still says why.
      std::string why = answer ? " (" + RcodeText(ldns_pkt_get_rcode(answer.get())) + ")" : "";
      return Error(step + " at " + server_ + ": the answer is not signed with the TSIG key" + why +
                   ": the server does not accept the key name or secret");
    }
    if (st != LDNS_STATUS_OK) {
      return Error(step + " at " + server_ + ": " + ldns_get_errorstr_by_id(st));
    }
    if (!answer) return Error(step + " at " + server_ + ": no answer");
    auto rcode = ldns_pkt_get_rcode(answer.get());
    if (rcode != LDNS_RCODE_NOERROR) {
      std::string why = RcodeText(rcode);
      if (rcode == LDNS_RCODE_NOTAUTH && key_) why += " (the server does not accept the TSIG key)";
      if (rcode == LDNS_RCODE_REFUSED) why += " (the server refuses updates from this client or key)";
      return Error(step + " at " + server_ + ": the server answered " + why);
    }
    return Ok();
  }

  Result<std::unique_ptr<ldns_resolver, ResolverFree>> Resolver() const {
    QV_ASSIGN_OR_RETURN(base::HostPort hp, base::SplitHostPort(server_));
    std::string host(hp.Host);
    bool v6 = host.find(':') != std::string::npos;
    std::unique_ptr<ldns_rdf, RDFFree> addr(
        ldns_rdf_new_frm_str(v6 ? LDNS_RDF_TYPE_AAAA : LDNS_RDF_TYPE_A, host.c_str()));
    if (!addr) return Error("rfc2136: bad server address " + server_);
    std::unique_ptr<ldns_resolver, ResolverFree> r(ldns_resolver_new());
    if (!r) return Error("rfc2136: out of memory");
    if (ldns_resolver_push_nameserver(r.get(), addr.get()) != LDNS_STATUS_OK) {
      return Error("rfc2136: cannot use server " + server_);
    }
    auto port = base::ParseInt(hp.Port);
    ldns_resolver_set_port(r.get(), static_cast<std::uint16_t>(port ? *port : 53));
    ldns_resolver_set_recursive(r.get(), false);
    ldns_resolver_set_retry(r.get(), 1);
    ldns_resolver_set_fallback(r.get(), true);  // TCP when a UDP answer is truncated
    timeval tv{.tv_sec = static_cast<decltype(timeval::tv_sec)>(timeout_.count()), .tv_usec = 0};
    ldns_resolver_set_timeout(r.get(), tv);
    if (key_) {
      ldns_resolver_set_tsig_keyname(r.get(), key_->Name.c_str());
      ldns_resolver_set_tsig_algorithm(r.get(), key_->Algorithm.c_str());
      ldns_resolver_set_tsig_keydata(r.get(), key_->Secret.c_str());
    }
    return r;
  }

  std::string server_;
  std::optional<tsigKey> key_;
  std::vector<std::string> zones_;
  int ttl_;
  std::chrono::seconds timeout_;
  PropagationTiming timing_;
};

}  // namespace

DNSProviderFactory RFC2136Factory(const BuiltinOptions& options) {
  return MakeFactory("rfc2136", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string ns, b.V.Require("DNSUPDATE_NAMESERVER"));
    for (const char* gss : {"DNSUPDATE_TSIG_GSS_REALM", "DNSUPDATE_TSIG_GSS_USERNAME", "DNSUPDATE_TSIG_GSS_PASSWORD",
                            "DNSUPDATE_TSIG_GSS_KEYTAB_FILE"}) {
      if (b.V.Get(gss)) return Error(std::string(gss) + ": GSS-TSIG (Kerberos) is not supported");
    }
    std::optional<tsigKey> key;
    if (auto file = b.V.Get("DNSUPDATE_TSIG_FILE")) {
      QV_ASSIGN_OR_RETURN(key, ReadKeyFile(*file));
      if (key->Algorithm.empty()) key->Algorithm = b.V.Or("DNSUPDATE_TSIG_ALGORITHM", "hmac-sha256");
    } else {
      auto name = b.V.Get("DNSUPDATE_TSIG_KEY");
      auto secret = b.V.Get("DNSUPDATE_TSIG_SECRET");
      if (name && !secret) return MissingVariables({"DNSUPDATE_TSIG_SECRET"});
      if (secret && !name) return MissingVariables({"DNSUPDATE_TSIG_KEY"});
      if (name) key = tsigKey{*name, b.V.Or("DNSUPDATE_TSIG_ALGORITHM", "hmac-sha256"), *secret};
    }
    if (key) {
      QV_ASSIGN_OR_RETURN(key->Algorithm, TSIGAlgorithm(key->Algorithm));
      // A secret that is no Base64 would make ldns send the update unsigned.
      if (!base::DecodeBase64(key->Secret)) return Error("DNSUPDATE_TSIG_SECRET: not valid Base64");
    }
    QV_ASSIGN_OR_RETURN(std::string server, ServerAddress(ns));
    std::vector<std::string> zones;
    if (auto list = b.V.Get("DNSUPDATE_ZONES")) {
      for (auto z : base::Split(*list, ",")) {
        if (auto t = base::TrimSpace(z); !t.empty()) zones.push_back(Dotless(t));
      }
    }
    QV_ASSIGN_OR_RETURN(int ttl, b.V.Int("DNSUPDATE_TTL", 120));
    QV_ASSIGN_OR_RETURN(auto dns_timeout, b.V.Seconds("DNSUPDATE_DNS_TIMEOUT", 10));
    if (dns_timeout.count() == 0) dns_timeout = std::chrono::seconds(10);
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "DNSUPDATE", 60, 2));
    return std::unique_ptr<DNSProvider>(
        std::make_unique<rfc2136Provider>(server, std::move(key), std::move(zones), ttl, dns_timeout, timing));
  });
}

}  // namespace quorvane::acme::providers
