// Connections and name lookups of the scan: plain TCP, getaddrinfo, and
// DNS queries with their own time limits (the system's reverse lookup has
// none a caller can set).

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/hostport.h"
#include "base/ldns_include.h"
#include "base/sock.h"
#include "base/strings.h"
#include "netscan/netscan.h"
#include "netscan/netscan_internal.h"

namespace quorvane::netscan {

Conn::Conn(base::SocketFD fd, std::string peer, std::function<void()> on_close)
    : fd_(fd), peer_(std::move(peer)), on_close_(std::move(on_close)) {}

Conn::Conn(Conn&& o) noexcept
    : fd_(std::exchange(o.fd_, base::kNoSocket)), peer_(std::move(o.peer_)), on_close_(std::exchange(o.on_close_, {})) {}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, base::kNoSocket);
    peer_ = std::move(o.peer_);
    on_close_ = std::exchange(o.on_close_, {});
  }
  return *this;
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ == base::kNoSocket) return;
  base::CloseSocket(fd_);
  fd_ = base::kNoSocket;
  if (on_close_) std::exchange(on_close_, {})();
}

namespace {

// Poll in slices so that a context that ends is noticed promptly.
constexpr std::chrono::milliseconds kWaitSlice{100};
// A forward lookup's limit; the reverse lookups get the probe's.
constexpr std::chrono::seconds kForwardLookupLimit{5};

class tcpDialer final : public Dialer {
 public:
  Result<Conn> Dial(const base::Context& ctx, std::string_view ip, int port,
                    std::chrono::steady_clock::time_point deadline) const override {
    const std::string addr = joinHostPort(ip, port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string host(ip);
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
      return Error("dial tcp " + addr + ": " + base::ResolveErrorText(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
    const base::SocketFD fd = base::OpenSocket(list->ai_family, SOCK_STREAM, 0, true);
    if (fd == base::kNoSocket) return Error("dial tcp " + addr + ": " + std::strerror(base::SocketError()));
    Conn conn(fd, host);
    if (::connect(fd, list->ai_addr, static_cast<socklen_t>(list->ai_addrlen)) != 0) {
      const int started = base::SocketError();
      if (!base::ConnectInProgress(started)) return Error("dial tcp " + addr + ": " + std::strerror(started));
      if (auto ready = waitFD(ctx, fd, POLLOUT, deadline); !ready) {
        return Error::Wrap("dial tcp " + addr, ready.error());
      }
      const int err = base::PendingSocketError(fd);
      if (err != 0) return Error("dial tcp " + addr + ": " + std::strerror(err));
    }
    return conn;
  }
};

std::string ptrQueryName(std::string_view ip) {
  unsigned char b[16];
  const std::string s(ip);
  if (::inet_pton(AF_INET, s.c_str(), b) == 1) {
    return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
           std::to_string(b[0]) + ".in-addr.arpa.";
  }
  if (::inet_pton(AF_INET6, s.c_str(), b) == 1) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 15; i >= 0; i--) {
      out += kHex[b[i] & 0xF];
      out += '.';
      out += kHex[b[i] >> 4];
      out += '.';
    }
    return out + "ip6.arpa.";
  }
  return {};
}

struct ldnsResolverFree {
  void operator()(ldns_resolver* r) const { ldns_resolver_deep_free(r); }
};
struct ldnsPktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct ldnsRdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
struct ldnsListFree {
  void operator()(ldns_rr_list* l) const { ldns_rr_list_deep_free(l); }
};

// The outcome of asking one server.
enum class answerKind { Records, NoSuchName, NoAnswer };

struct dnsAnswer {
  answerKind kind = answerKind::NoAnswer;
  std::vector<std::string> records;
};

dnsAnswer askServer(const std::string& server, const std::string& qname, ldns_rr_type type, base::Duration limit) {
  auto hp = base::SplitHostPort(server);
  if (!hp) return {};
  auto port = base::ParsePort(hp->Port);
  unsigned char buf[16];
  const bool v4 = ::inet_pton(AF_INET, hp->Host.c_str(), buf) == 1;
  std::unique_ptr<ldns_rdf, ldnsRdfFree> ns(
      ldns_rdf_new_frm_str(v4 ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA, hp->Host.c_str()));
  std::unique_ptr<ldns_rdf, ldnsRdfFree> name(ldns_dname_new_frm_str(qname.c_str()));
  std::unique_ptr<ldns_resolver, ldnsResolverFree> res(ldns_resolver_new());
  if (!ns || !name || !res || !port) return {};
  if (ldns_resolver_push_nameserver(res.get(), ns.get()) != LDNS_STATUS_OK) return {};
  ldns_resolver_set_port(res.get(), static_cast<std::uint16_t>(*port));
  const auto us = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count(), 1000);
  ldns_resolver_set_timeout(res.get(), timeval{.tv_sec = static_cast<decltype(timeval::tv_sec)>(us / 1000000),
                                               .tv_usec = static_cast<decltype(timeval::tv_usec)>(us % 1000000)});
  ldns_resolver_set_retry(res.get(), 1);
  ldns_resolver_set_retrans(res.get(), 1);
  ldns_resolver_set_recursive(res.get(), true);
  std::unique_ptr<ldns_pkt, ldnsPktFree> pkt(
      ldns_resolver_query(res.get(), name.get(), type, LDNS_RR_CLASS_IN, LDNS_RD));
  if (!pkt) return {};
  const ldns_pkt_rcode rcode = ldns_pkt_get_rcode(pkt.get());
  if (rcode == LDNS_RCODE_NXDOMAIN) return {.kind = answerKind::NoSuchName, .records = {}};
  if (rcode != LDNS_RCODE_NOERROR) return {};
  dnsAnswer out{.kind = answerKind::Records, .records = {}};
  std::unique_ptr<ldns_rr_list, ldnsListFree> rrs(ldns_pkt_rr_list_by_type(pkt.get(), type, LDNS_SECTION_ANSWER));
  for (std::size_t i = 0; rrs && i < ldns_rr_list_rr_count(rrs.get()); i++) {
    ldns_rdf* rd = ldns_rr_rdf(ldns_rr_list_rr(rrs.get(), i), 0);
    if (rd == nullptr) continue;
    char* text = ldns_rdf2str(rd);
    if (text == nullptr) continue;
    out.records.emplace_back(text);
    std::free(text);
  }
  return out;
}

base::Duration limitFor(const base::Context& ctx, base::Duration limit) {
  if (auto d = ctx.Deadline()) {
    limit = std::min<base::Duration>(limit, *d - std::chrono::steady_clock::now());
  }
  return limit;
}

// Asks each server in turn until one gives a definite answer.
Result<std::vector<std::string>> query(const base::Context& ctx, const std::vector<std::string>& servers,
                                       std::string_view name, const std::string& qname, ldns_rr_type type,
                                       base::Duration limit) {
  for (const auto& server : servers) {
    QV_RETURN_IF_ERROR(ctx.Check());
    const base::Duration left = limitFor(ctx, limit);
    if (left <= base::Duration::zero()) break;
    dnsAnswer a = askServer(server, qname, type, left);
    if (a.kind == answerKind::Records) return std::move(a.records);
    if (a.kind == answerKind::NoSuchName) return Error("lookup " + std::string(name) + ": no such host");
  }
  if (auto err = ctx.Err()) return *err;
  return Error("lookup " + std::string(name) + ": no answer from the name servers");
}

class dnsResolver final : public Resolver {
 public:
  explicit dnsResolver(std::vector<std::string> servers) : servers_(std::move(servers)) {}

  Result<std::vector<std::string>> LookupHost(const base::Context& ctx, std::string_view name) const override {
    if (isIPLiteral(name)) return std::vector<std::string>{std::string(name)};
    std::string qname(name);
    if (qname.empty() || qname.find('\0') != std::string::npos) return Error("lookup " + qname + ": no such host");
    if (!qname.ends_with('.')) qname += '.';
    std::vector<std::string> out;
    for (ldns_rr_type type : {LDNS_RR_TYPE_A, LDNS_RR_TYPE_AAAA}) {
      auto got = query(ctx, servers_, name, qname, type, kForwardLookupLimit);
      if (!got) {
        if (type == LDNS_RR_TYPE_AAAA && !out.empty()) break;
        return std::move(got).error();
      }
      out.insert(out.end(), got->begin(), got->end());
    }
    if (out.empty()) return Error("lookup " + std::string(name) + ": no such host");
    return out;
  }

  Result<std::vector<std::string>> LookupAddr(const base::Context& ctx, std::string_view ip,
                                              base::Duration timeout) const override {
    const std::string qname = ptrQueryName(ip);
    if (qname.empty()) return Error("lookup " + std::string(ip) + ": not an address");
    return query(ctx, servers_, ip, qname, LDNS_RR_TYPE_PTR, timeout);
  }

 private:
  std::vector<std::string> servers_;
};

// The name servers of /etc/resolv.conf, with port 53.
std::vector<std::string> systemNameServers() {
  std::vector<std::string> out;
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  while (std::getline(in, line)) {
    auto fields = base::Split(base::TrimSpace(line), " ");
    if (fields.size() >= 2 && fields[0] == "nameserver") {
      std::string ip(base::TrimSpace(fields.back()));
      if (isIPLiteral(ip)) out.push_back(base::JoinHostPort(ip, "53"));
    }
  }
  if (out.empty()) out.emplace_back("127.0.0.1:53");
  return out;
}

class systemResolver final : public Resolver {
 public:
  Result<std::vector<std::string>> LookupHost(const base::Context& ctx, std::string_view name) const override {
    QV_RETURN_IF_ERROR(ctx.Check());
    const std::string host(name);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (host.empty() || host.find('\0') != std::string::npos) return Error("lookup " + host + ": no such host");
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
      return Error("lookup " + host + ": " + base::ResolveErrorText(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
    std::vector<std::string> out;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
          std::ranges::find(out, text) == out.end()) {
        out.emplace_back(text);
      }
    }
    if (out.empty()) return Error("lookup " + host + ": no such host");
    return out;
  }

  Result<std::vector<std::string>> LookupAddr(const base::Context& ctx, std::string_view ip,
                                              base::Duration timeout) const override {
    return dnsResolver(systemNameServers()).LookupAddr(ctx, ip, timeout);
  }
};

}  // namespace

Result<void> waitFD(const base::Context& ctx, base::SocketFD fd, short events,
                    std::chrono::steady_clock::time_point deadline) {
  while (true) {
    if (auto err = ctx.Err()) return *err;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("i/o timeout");
    base::SocketPoll p{.Socket = fd, .Events = events};
    int n = base::PollSockets(&p, 1, std::min(left, kWaitSlice) + std::chrono::milliseconds(1));
    if (n < 0) return Error(std::string("poll: ") + std::strerror(base::SocketError()));
    if (n > 0) return Ok();
  }
}

const Dialer& SystemDialer() {
  static const tcpDialer d;
  return d;
}

const Resolver& SystemResolver() {
  static const systemResolver r;
  return r;
}

std::unique_ptr<Resolver> NewDNSResolver(std::vector<std::string> servers) {
  return std::make_unique<dnsResolver>(std::move(servers));
}

}  // namespace quorvane::netscan
