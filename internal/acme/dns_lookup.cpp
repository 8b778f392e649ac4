#include "acme/dns_lookup.h"

#include <algorithm>
#include <memory>
#include <set>

#include "base/hostport.h"
#include "base/ldns_include.h"
#include "base/strings.h"

namespace quorvane::acme {
namespace {

constexpr int kMaxCNAMELinks = 16;
// A zone's own name servers answer at once or are out of reach.
constexpr std::chrono::milliseconds kAuthoritativeTimeout{1500};

struct ResolverFree {
  void operator()(ldns_resolver* r) const { ldns_resolver_deep_free(r); }
};
struct PacketFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RDFFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
struct RRListFree {
  void operator()(ldns_rr_list* l) const { ldns_rr_list_deep_free(l); }
};
using ResolverPtr = std::unique_ptr<ldns_resolver, ResolverFree>;
using PacketPtr = std::unique_ptr<ldns_pkt, PacketFree>;
using RDFPtr = std::unique_ptr<ldns_rdf, RDFFree>;
using RRListPtr = std::unique_ptr<ldns_rr_list, RRListFree>;

std::string RcodeName(ldns_pkt_rcode rcode) {
  for (auto* lt = ldns_rcodes; lt->name != nullptr; lt++) {
    if (lt->id == static_cast<int>(rcode)) return lt->name;
  }
  return std::to_string(rcode);
}

std::string TypeName(ldns_rr_type type) {
  char* s = ldns_rr_type2str(type);
  std::string out = s != nullptr ? s : "?";
  std::free(s);
  return out;
}

std::string DnameText(const ldns_rdf* rdf) {
  char* s = ldns_rdf2str(rdf);
  std::string out = s != nullptr ? s : "";
  std::free(s);
  return base::ToLowerASCII(out);
}

// One resolver object that asks exactly one server, with recursion desired
// or not.
Result<ResolverPtr> ResolverFor(std::string_view server, std::chrono::milliseconds timeout, bool recursive) {
  QV_ASSIGN_OR_RETURN(base::HostPort hp, base::SplitHostPort(server));
  auto port = base::ParsePort(hp.Port);
  if (!port) return Error("resolver " + base::Quote(server) + ": invalid port");
  std::string host(hp.Host);
  bool v6 = host.find(':') != std::string::npos;
  RDFPtr addr(ldns_rdf_new_frm_str(v6 ? LDNS_RDF_TYPE_AAAA : LDNS_RDF_TYPE_A, host.c_str()));
  // Names are refused: resolving a resolver's name would ask the machine's own.
  if (!addr) return Error("resolver " + base::Quote(server) + " is no IP address");
  ResolverPtr r(ldns_resolver_new());
  if (!r) return Error("resolver: out of memory");
  if (ldns_resolver_push_nameserver(r.get(), addr.get()) != LDNS_STATUS_OK) {
    return Error("resolver " + base::Quote(server) + ": cannot add");
  }
  ldns_resolver_set_port(r.get(), static_cast<std::uint16_t>(*port));
  ldns_resolver_set_recursive(r.get(), recursive);
  ldns_resolver_set_retry(r.get(), 1);
  ldns_resolver_set_retrans(r.get(), 1);
  ldns_resolver_set_fallback(r.get(), true);
  // Winsock's timeval holds longs.
  timeval tv{.tv_sec = static_cast<decltype(timeval::tv_sec)>(timeout.count() / 1000),
             .tv_usec = static_cast<decltype(timeval::tv_usec)>((timeout.count() % 1000) * 1000)};
  ldns_resolver_set_timeout(r.get(), tv);
  return r;
}

// The answer of one server to one question; the rcode is left to the caller.
// A question to a zone's own name server desires no recursion.
Result<PacketPtr> Ask(const base::Context& ctx, std::string_view server, std::chrono::milliseconds timeout,
                      std::string_view name, ldns_rr_type type, bool recursive = true) {
  QV_RETURN_IF_ERROR(ctx.Check());
  QV_ASSIGN_OR_RETURN(ResolverPtr r, ResolverFor(server, timeout, recursive));
  RDFPtr qname(ldns_dname_new_frm_str(std::string(name).c_str()));
  if (!qname) return Error("lookup " + std::string(name) + ": invalid name");
  ldns_pkt* raw = nullptr;
  ldns_status st = ldns_resolver_send(&raw, r.get(), qname.get(), type, LDNS_RR_CLASS_IN, recursive ? LDNS_RD : 0);
  PacketPtr pkt(raw);
  if (st != LDNS_STATUS_OK || !pkt) {
    return Error("lookup " + std::string(name) + " " + TypeName(type) + " on " + std::string(server) + ": " +
                 ldns_get_errorstr_by_id(st));
  }
  return pkt;
}

// The target of the answer's CNAME record owned by name; empty when there is none.
std::string CNAMETarget(const ldns_pkt* pkt, const std::string& name) {
  std::string next;
  ldns_rr_list* answer = ldns_pkt_answer(pkt);
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(answer); i++) {
    ldns_rr* rr = ldns_rr_list_rr(answer, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_CNAME || ldns_rr_rd_count(rr) < 1) continue;
    if (DnameText(ldns_rr_owner(rr)) == name) next = DnameText(ldns_rr_rdf(rr, 0));
  }
  return next;
}

// The file's name servers as "ip:port".
std::vector<std::string> ResolvConfServers() {
  ldns_resolver* raw = nullptr;
  std::vector<std::string> out;
  if (ldns_resolver_new_frm_file(&raw, nullptr) != LDNS_STATUS_OK || raw == nullptr) return out;
  ResolverPtr r(raw);
  std::string port = std::to_string(ldns_resolver_port(r.get()));
  ldns_rdf** ns = ldns_resolver_nameservers(r.get());
  for (std::size_t i = 0; i < ldns_resolver_nameserver_count(r.get()); i++) {
    std::string host = DnameText(ns[i]);
    out.push_back(base::JoinHostPort(host, port));
  }
  return out;
}

}  // namespace

std::string FQDN(std::string_view name) {
  std::string out = base::ToLowerASCII(name);
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

DNSLookup::DNSLookup(std::vector<std::string> servers, std::chrono::milliseconds timeout)
    : servers_(servers.empty() ? ResolvConfServers() : std::move(servers)), timeout_(timeout) {}

Result<std::string> DNSLookup::FollowCNAME(const base::Context& ctx, std::string_view start) const {
  std::string name = FQDN(start);
  std::set<std::string> seen{name};
  for (int link = 0; link < kMaxCNAMELinks; link++) {
    QV_ASSIGN_OR_RETURN(std::string next, CNAMEOf(ctx, name));
    if (next.empty()) return name;
    if (!seen.insert(next).second) return Error("lookup " + std::string(start) + ": CNAME loop at " + next);
    name = std::move(next);
  }
  return Error("lookup " + std::string(start) + ": more than " + std::to_string(kMaxCNAMELinks) + " CNAME links");
}

Result<std::string> DNSLookup::CNAMEOf(const base::Context& ctx, const std::string& name) const {
  if (std::optional<std::string> found = AuthoritativeCNAMEOf(ctx, name)) return std::move(*found);
  std::optional<Error> last;
  for (const auto& server : servers_) {
    auto p = Ask(ctx, server, timeout_, name, LDNS_RR_TYPE_CNAME);
    if (!p) {
      last = std::move(p).error();
      continue;
    }
    if (ldns_pkt_get_rcode(p->get()) != LDNS_RCODE_NOERROR) return std::string();
    return CNAMETarget(p->get(), name);
  }
  return last ? *last : Error("lookup " + name + ": no resolvers");
}

std::optional<std::string> DNSLookup::AuthoritativeCNAMEOf(const base::Context& ctx, const std::string& name) const {
  // The zone of the name above: asking for the zone of the link itself
  // would be the very question whose negative answer stays cached.
  auto dot = name.find('.');
  if (dot == std::string::npos || dot + 1 >= name.size()) return std::nullopt;
  auto zone = FindZone(ctx, std::string_view(name).substr(dot + 1));
  if (!zone) return std::nullopt;
  auto ns = Nameservers(ctx, *zone);
  if (!ns) return std::nullopt;
  for (const auto& server : *ns) {
    auto p = Ask(ctx, server, std::min(timeout_, kAuthoritativeTimeout), name, LDNS_RR_TYPE_CNAME,
                 /*recursive=*/false);
    // Where a firewall lets DNS reach the resolvers only, the other name
    // servers are out of reach too: one wait is enough.
    if (!p) return std::nullopt;
    // A referral (the link is a zone of its own) or a server that is not
    // the zone's: left to the servers of this lookup.
    if (!ldns_pkt_aa(p->get())) continue;
    auto rcode = ldns_pkt_get_rcode(p->get());
    if (rcode == LDNS_RCODE_NXDOMAIN) return std::string();
    if (rcode == LDNS_RCODE_NOERROR) return CNAMETarget(p->get(), name);
  }
  return std::nullopt;
}

Result<std::string> DNSLookup::EffectiveChallengeName(const base::Context& ctx, std::string_view domain) const {
  return FollowCNAME(ctx, "_acme-challenge." + FQDN(domain));
}

Result<std::string> DNSLookup::FindZone(const base::Context& ctx, std::string_view start) const {
  std::string name = FQDN(start);
  auto step = [&](Error e) { return Wrap("find zone of " + name, std::move(e)); };
  for (std::string_view candidate = name; !candidate.empty() && candidate != ".";) {
    std::optional<Error> last;
    PacketPtr pkt;
    for (const auto& server : servers_) {
      auto p = Ask(ctx, server, timeout_, candidate, LDNS_RR_TYPE_SOA);
      if (p) {
        pkt = std::move(*p);
        break;
      }
      last = std::move(p).error();
    }
    if (!pkt) return step(last ? *last : Error("no resolvers"));
    auto rcode = ldns_pkt_get_rcode(pkt.get());
    if (rcode != LDNS_RCODE_NOERROR && rcode != LDNS_RCODE_NXDOMAIN) {
      return step(Error("lookup " + std::string(candidate) + " SOA: server answered " + RcodeName(rcode)));
    }
    if (rcode == LDNS_RCODE_NOERROR) {
      ldns_rr_list* answer = ldns_pkt_answer(pkt.get());
      for (std::size_t i = 0; i < ldns_rr_list_rr_count(answer); i++) {
        ldns_rr* rr = ldns_rr_list_rr(answer, i);
        if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_SOA && DnameText(ldns_rr_owner(rr)) == candidate) {
          return std::string(candidate);
        }
      }
    }
    auto dot = candidate.find('.');
    candidate = candidate.substr(dot + 1);
  }
  return step(Error("no SOA record found"));
}

Result<std::vector<std::string>> DNSLookup::Nameservers(const base::Context& ctx, std::string_view zone) const {
  auto step = [&](Error e) { return Wrap("find name servers of " + std::string(zone), std::move(e)); };
  std::vector<std::string> hosts;
  std::optional<Error> last;
  for (const auto& server : servers_) {
    auto p = Ask(ctx, server, timeout_, FQDN(zone), LDNS_RR_TYPE_NS);
    if (!p) {
      last = std::move(p).error();
      continue;
    }
    RRListPtr ns(ldns_pkt_rr_list_by_type(p->get(), LDNS_RR_TYPE_NS, LDNS_SECTION_ANSWER));
    for (std::size_t i = 0; ns && i < ldns_rr_list_rr_count(ns.get()); i++) {
      ldns_rr* rr = ldns_rr_list_rr(ns.get(), i);
      if (ldns_rr_rd_count(rr) >= 1) hosts.push_back(DnameText(ldns_rr_rdf(rr, 0)));
    }
    if (!hosts.empty()) break;
  }
  if (hosts.empty()) return step(last ? *last : Error("no NS records"));
  std::vector<std::string> addrs;
  for (const auto& host : hosts) {
    for (const auto& server : servers_) {
      auto p = Ask(ctx, server, timeout_, host, LDNS_RR_TYPE_A);
      if (!p) continue;
      RRListPtr a(ldns_pkt_rr_list_by_type(p->get(), LDNS_RR_TYPE_A, LDNS_SECTION_ANSWER));
      for (std::size_t i = 0; a && i < ldns_rr_list_rr_count(a.get()); i++) {
        ldns_rr* rr = ldns_rr_list_rr(a.get(), i);
        if (ldns_rr_rd_count(rr) >= 1) addrs.push_back(DnameText(ldns_rr_rdf(rr, 0)) + ":53");
      }
      break;
    }
  }
  if (addrs.empty()) return step(Error("no addresses for the name servers"));
  return addrs;
}

Result<std::vector<std::string>> DNSLookup::TXTAt(const base::Context& ctx, std::string_view server,
                                                  std::string_view name) const {
  QV_ASSIGN_OR_RETURN(PacketPtr pkt, Ask(ctx, server, timeout_, FQDN(name), LDNS_RR_TYPE_TXT));
  auto rcode = ldns_pkt_get_rcode(pkt.get());
  if (rcode == LDNS_RCODE_NXDOMAIN) return std::vector<std::string>{};
  if (rcode != LDNS_RCODE_NOERROR) {
    return Error("lookup " + std::string(name) + " TXT on " + std::string(server) + ": server answered " + RcodeName(rcode));
  }
  std::vector<std::string> out;
  RRListPtr txt(ldns_pkt_rr_list_by_type(pkt.get(), LDNS_RR_TYPE_TXT, LDNS_SECTION_ANSWER));
  for (std::size_t i = 0; txt && i < ldns_rr_list_rr_count(txt.get()); i++) {
    ldns_rr* rr = ldns_rr_list_rr(txt.get(), i);
    std::string value;
    // A TXT record is a list of length-prefixed strings; the value is their concatenation.
    for (std::size_t k = 0; k < ldns_rr_rd_count(rr); k++) {
      const ldns_rdf* rdf = ldns_rr_rdf(rr, k);
      const auto* data = ldns_rdf_data(rdf);
      std::size_t size = ldns_rdf_size(rdf);
      if (size >= 1) value.append(reinterpret_cast<const char*>(data) + 1, std::min<std::size_t>(data[0], size - 1));
    }
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace quorvane::acme
