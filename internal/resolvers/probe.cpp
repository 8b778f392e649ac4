#include "resolvers/resolvers.h"

#include <cerrno>
#include <cstring>

#include "base/duration.h"
#include "base/hostport.h"
#include "base/ldns_include.h"
#include "base/random.h"
#include "base/sock.h"
#include "base/strings.h"
#include "i18n/message.h"
#include "netdiag/errors.h"

namespace quorvane::resolvers {
namespace {

constexpr std::chrono::milliseconds kProbeSlice{50};

class ProbeSocket {
 public:
  explicit ProbeSocket(base::SocketFD fd) : fd_(fd) {}
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;
  ~ProbeSocket() { base::CloseSocket(fd_); }
  base::SocketFD Get() const { return fd_; }

 private:
  base::SocketFD fd_;
};

// One resolver address and the limits of asking it.
struct ProbeTarget {
  sockaddr_storage Addr{};
  socklen_t AddrLen = 0;
  std::string Text;  // "host:port" as given
  base::Time Deadline;
  const base::Context* Ctx = nullptr;
  const base::Clock* Clock = nullptr;
};

// A socket call that found nothing to do yet, or was interrupted.
bool Retry(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

Error ProbeTimeout(const ProbeTarget& t) {
  return std::move(Error("lookup " + std::string(kProbeName) + " on " + t.Text + ": i/o timeout").Tag(netdiag::ErrTimeout));
}

// Waits until fd is ready for events, in short slices so that a cancelled
// context ends the wait promptly.
Result<void> WaitReady(const ProbeTarget& t, base::SocketFD fd, short events) {
  while (true) {
    if (auto err = t.Ctx->Err()) return *err;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.Deadline - t.Clock->Now());
    if (left.count() <= 0) return ProbeTimeout(t);
    base::SocketPoll p{.Socket = fd, .Events = events};
    int n = base::PollSockets(&p, 1, std::min(left, kProbeSlice));
    if (n < 0) return netdiag::SocketError("poll", base::SocketError());
    if (n > 0) return Ok();
  }
}

Result<std::string> BuildQuery(std::uint16_t id, ldns_rr_type type) {
  ldns_rdf* name = ldns_dname_new_frm_str(std::string(kProbeName).c_str());
  if (name == nullptr) return Error("build query: bad name");
  ldns_pkt* pkt = ldns_pkt_query_new(name, type, LDNS_RR_CLASS_IN, LDNS_RD);
  if (pkt == nullptr) return Error("build query: out of memory");
  ldns_pkt_set_id(pkt, id);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  ldns_status st = ldns_pkt2wire(&wire, pkt, &size);
  ldns_pkt_free(pkt);
  if (st != LDNS_STATUS_OK) return Error(std::string("build query: ") + ldns_get_errorstr_by_id(st));
  std::string out(reinterpret_cast<char*>(wire), size);
  std::free(wire);
  return out;
}

struct ProbeAnswer {
  bool Truncated = false;
  int Addresses = 0;
};

// The answer in wire, or nullopt when the packet is not the answer to our
// query (a stray or forged datagram is ignored, as a resolver would).
std::optional<Result<ProbeAnswer>> ReadAnswer(std::string_view wire, std::uint16_t id, ldns_rr_type type,
                                              const ProbeTarget& t) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()) != LDNS_STATUS_OK) {
    return std::nullopt;
  }
  std::optional<Result<ProbeAnswer>> out;
  if (ldns_pkt_id(pkt) == id && ldns_pkt_qr(pkt)) {
    ProbeAnswer a;
    a.Truncated = ldns_pkt_tc(pkt);
    auto rcode = ldns_pkt_get_rcode(pkt);
    if (rcode == LDNS_RCODE_NXDOMAIN) {
      out = Error("lookup " + std::string(kProbeName) + " on " + t.Text + ": no such host");
    } else if (rcode != LDNS_RCODE_NOERROR && !a.Truncated) {
      const char* name = nullptr;
      for (auto* lt = ldns_rcodes; lt->name; lt++) {
        if (lt->id == static_cast<int>(rcode)) name = lt->name;
      }
      out = Error("lookup " + std::string(kProbeName) + " on " + t.Text + ": server answered " +
                  (name ? name : std::to_string(rcode)));
    } else {
      if (ldns_rr_list* rrs = ldns_pkt_rr_list_by_type(pkt, type, LDNS_SECTION_ANSWER)) {
        a.Addresses = static_cast<int>(ldns_rr_list_rr_count(rrs));
        ldns_rr_list_deep_free(rrs);
      }
      out = a;
    }
  }
  ldns_pkt_free(pkt);
  return out;
}

Result<ProbeAnswer> QueryUDP(const ProbeTarget& t, const std::string& query, std::uint16_t id, ldns_rr_type type) {
  ProbeSocket s(base::OpenSocket(t.Addr.ss_family, SOCK_DGRAM, 0, true));
  if (s.Get() == base::kNoSocket) return netdiag::SocketError("socket", base::SocketError());
  // Connected, so the kernel drops datagrams from any other address.
  if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&t.Addr), t.AddrLen) != 0) {
    return netdiag::SocketError("dial udp " + t.Text, base::SocketError());
  }
  if (base::SendSocket(s.Get(), query.data(), query.size()) < 0) {
    return netdiag::SocketError("write udp " + t.Text, base::SocketError());
  }
  char buf[65535];
  while (true) {
    QV_RETURN_IF_ERROR(WaitReady(t, s.Get(), POLLIN));
    long n = base::RecvSocket(s.Get(), buf, sizeof buf);
    if (n < 0) {
      const int err = base::SocketError();
      if (Retry(err)) continue;
      return netdiag::SocketError("read udp " + t.Text, err);
    }
    if (auto answer = ReadAnswer(std::string_view(buf, static_cast<std::size_t>(n)), id, type, t)) return *answer;
  }
}

Result<void> WriteAll(const ProbeTarget& t, base::SocketFD fd, std::string_view data) {
  while (!data.empty()) {
    QV_RETURN_IF_ERROR(WaitReady(t, fd, POLLOUT));
    long n = base::SendSocket(fd, data.data(), data.size());
    if (n < 0) {
      const int err = base::SocketError();
      if (Retry(err)) continue;
      return netdiag::SocketError("write tcp " + t.Text, err);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<std::string> ReadFull(const ProbeTarget& t, base::SocketFD fd, std::size_t size) {
  std::string out;
  char buf[4096];
  while (out.size() < size) {
    QV_RETURN_IF_ERROR(WaitReady(t, fd, POLLIN));
    long n = base::RecvSocket(fd, buf, std::min(sizeof buf, size - out.size()));
    if (n < 0) {
      const int err = base::SocketError();
      if (Retry(err)) continue;
      return netdiag::SocketError("read tcp " + t.Text, err);
    }
    if (n == 0) return netdiag::SocketError("read tcp " + t.Text, ECONNRESET);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<ProbeAnswer> QueryTCP(const ProbeTarget& t, const std::string& query, std::uint16_t id, ldns_rr_type type) {
  ProbeSocket s(base::OpenSocket(t.Addr.ss_family, SOCK_STREAM, 0, true));
  if (s.Get() == base::kNoSocket) return netdiag::SocketError("socket", base::SocketError());
  if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&t.Addr), t.AddrLen) != 0) {
    if (const int err = base::SocketError(); !base::ConnectInProgress(err)) {
      return netdiag::SocketError("dial tcp " + t.Text, err);
    }
  }
  QV_RETURN_IF_ERROR(WaitReady(t, s.Get(), POLLOUT));
  const int soerr = base::PendingSocketError(s.Get());
  if (soerr != 0) return netdiag::SocketError("dial tcp " + t.Text, soerr);
  std::string framed;
  framed.push_back(static_cast<char>(query.size() >> 8));
  framed.push_back(static_cast<char>(query.size() & 0xff));
  framed += query;
  QV_RETURN_IF_ERROR(WriteAll(t, s.Get(), framed));
  QV_ASSIGN_OR_RETURN(auto head, ReadFull(t, s.Get(), 2));
  auto size = (static_cast<std::size_t>(static_cast<unsigned char>(head[0])) << 8) | static_cast<unsigned char>(head[1]);
  QV_ASSIGN_OR_RETURN(auto body, ReadFull(t, s.Get(), size));
  auto answer = ReadAnswer(body, id, type, t);
  if (!answer) return Error("lookup " + std::string(kProbeName) + " on " + t.Text + ": malformed answer");
  return *answer;
}

Result<ProbeAnswer> Query(const ProbeTarget& t, ldns_rr_type type) {
  if (auto err = t.Ctx->Err()) return *err;
  QV_ASSIGN_OR_RETURN(auto random, base::RandomBytes(2));
  auto id = static_cast<std::uint16_t>((static_cast<unsigned char>(random[0]) << 8) | static_cast<unsigned char>(random[1]));
  QV_ASSIGN_OR_RETURN(auto query, BuildQuery(id, type));
  QV_ASSIGN_OR_RETURN(auto answer, QueryUDP(t, query, id, type));
  if (!answer.Truncated) return answer;
  return QueryTCP(t, query, id, type);
}

Result<ProbeTarget> ResolveTarget(std::string_view address) {
  QV_ASSIGN_OR_RETURN(auto hp, base::SplitHostPort(address));
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp.Host.c_str(), hp.Port.c_str(), &hints, &res);
  if (rc == EAI_NONAME) {
    // A resolver given by name: its own address comes from the system.
    hints.ai_flags = AI_NUMERICSERV;
    rc = ::getaddrinfo(hp.Host.c_str(), hp.Port.c_str(), &hints, &res);
  }
  if (rc != 0) return netdiag::ResolveError(address, rc);
  ProbeTarget t;
  std::memcpy(&t.Addr, res->ai_addr, res->ai_addrlen);
  t.AddrLen = static_cast<socklen_t>(res->ai_addrlen);
  t.Text = std::string(address);
  ::freeaddrinfo(res);
  return t;
}

Result<void> AskResolver(const base::Context& ctx, const base::Clock& clock, const std::string& address) {
  auto no_answer = [](const Error& cause) { return Error::WithCause("no answer: " + cause.Message(), cause); };
  if (auto err = ctx.Err()) return no_answer(*err);
  auto target = ResolveTarget(address);
  if (!target) return no_answer(target.error());
  target->Deadline = clock.Now() + kProbeTimeout;
  target->Ctx = &ctx;
  target->Clock = &clock;
  std::optional<Error> failure;
  for (ldns_rr_type type : {LDNS_RR_TYPE_A, LDNS_RR_TYPE_AAAA}) {
    auto answer = Query(*target, type);
    if (!answer) {
      failure = answer.error();
      continue;
    }
    if (answer->Addresses > 0) return Ok();
  }
  if (failure) return no_answer(*failure);
  return Error("empty answer");
}

}  // namespace

std::vector<ProbeResult> Probe(const base::Context& ctx, const std::vector<std::string>& entries,
                               const base::Clock& clock) {
  std::vector<ProbeResult> results;
  for (const auto& entry : entries) {
    ProbeResult r{.Entry = entry};
    auto addrs = Normalize({entry});
    if (addrs.empty()) {
      r.Err = i18n::E("err.dns.unusable_resolver");
      r.Detail = r.Err->Message();
      results.push_back(std::move(r));
      continue;
    }
    r.Err = i18n::E("err.dns.no_answer");
    for (const auto& addr : addrs) {
      auto start = clock.Now();
      auto asked = AskResolver(ctx, clock, addr);
      if (asked) {
        auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - start);
        auto ms = std::chrono::round<std::chrono::milliseconds>(elapsed);
        r.OK = true;
        r.Err.reset();
        r.Detail = base::FormatDuration(ms);
        break;
      }
      r.Err = asked.error();
    }
    if (!r.OK) r.Detail = r.Err->Message();
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace quorvane::resolvers
