#include "netscan/netscan.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/hostport.h"
#include "base/strings.h"
#include "netscan/netscan_internal.h"
#include "ossl/ossl.h"
#include "ossl/tls_groups.h"

namespace quorvane::netscan {

std::vector<int> DefaultPorts() { return {443, 8443, 10443, 4443, 9443, 444, 8444, 7443, 5001, 1616, 8172, 8531}; }

Options withDefaults(Options o) {
  if (o.Ports.empty()) o.Ports = DefaultPorts();
  if (o.Concurrency <= 0) o.Concurrency = kDefaultConcurrency;
  if (o.Timeout <= base::Duration::zero()) o.Timeout = kDefaultTimeout;
  if (o.MaxHosts <= 0) o.MaxHosts = kDefaultMaxHosts;
  return o;
}

bool isIPLiteral(std::string_view s) {
  unsigned char b[16];
  const std::string t(s);
  return ::inet_pton(AF_INET, t.c_str(), b) == 1 || ::inet_pton(AF_INET6, t.c_str(), b) == 1;
}

std::string joinHostPort(std::string_view host, int port) {
  return base::JoinHostPort(host, std::to_string(port));
}

namespace {

// The 16-byte form of an address literal (IPv4 mapped into IPv6).
std::optional<std::array<unsigned char, 16>> ipBytes(std::string_view s) {
  std::array<unsigned char, 16> b{};
  const std::string t(s);
  if (::inet_pton(AF_INET, t.c_str(), b.data() + 12) == 1) {
    b[10] = b[11] = 0xFF;
    return b;
  }
  if (::inet_pton(AF_INET6, t.c_str(), b.data()) == 1) return b;
  return std::nullopt;
}

Result<int> parsePort(std::string_view text) {
  auto n = base::ParsePort(base::TrimSpace(text));
  if (!n) return Error("invalid port " + base::Quote(text));
  return *n;
}

struct splitEntry {
  std::string host;
  std::optional<int> port;
};

Result<splitEntry> splitPorts(std::string_view entry) {
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return Error("unbalanced brackets in " + base::Quote(entry));
    splitEntry out{.host = std::string(entry.substr(1, close - 1)), .port = std::nullopt};
    std::string_view rest = entry.substr(close + 1);
    if (rest.empty()) return out;
    if (rest.starts_with(':')) rest.remove_prefix(1);
    QV_ASSIGN_OR_RETURN(out.port, parsePort(rest));
    return out;
  }
  if (std::ranges::count(entry, ':') == 1) {
    const auto colon = entry.find(':');
    QV_ASSIGN_OR_RETURN(int port, parsePort(entry.substr(colon + 1)));
    return splitEntry{.host = std::string(entry.substr(0, colon)), .port = port};
  }
  return splitEntry{.host = std::string(entry), .port = std::nullopt};
}

// The canonical text of a 4- or 16-byte address; an IPv4-mapped IPv6
// address is written as IPv4.
std::string ipText(const unsigned char* b, bool v4) {
  char text[INET6_ADDRSTRLEN] = {};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (v4) {
    ::inet_ntop(AF_INET, b, text, sizeof text);
  } else if (std::memcmp(b, kMapped, 12) == 0) {
    ::inet_ntop(AF_INET, b + 12, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, b, text, sizeof text);
  }
  return text;
}

void incIP(unsigned char* b, int len) {
  for (int i = len - 1; i >= 0; i--) {
    if (++b[i] != 0) return;
  }
}

Error rangeTooLarge(std::string_view block, int width) {
  return Error("range " + std::string(block) + " is larger than /" + std::to_string(width == 32 ? 16 : 112) +
               "; split it into smaller ranges");
}

// Every host of a block, network and broadcast addresses left out of IPv4
// blocks of four addresses or more.
Result<std::vector<std::string>> expandCIDR(std::string_view block) {
  const Error parse_error("invalid CIDR address: " + std::string(block));
  const auto slash = block.find('/');
  const std::string addr(block.substr(0, slash));
  const std::string_view bits_text = block.substr(slash + 1);
  unsigned char b[16] = {};
  int width = 0;
  if (::inet_pton(AF_INET, addr.c_str(), b) == 1) {
    width = 32;
  } else if (::inet_pton(AF_INET6, addr.c_str(), b) == 1) {
    width = 128;
  } else {
    return parse_error;
  }
  if (bits_text.empty() || bits_text.size() > 3 || bits_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return parse_error;
  }
  const int prefix = std::stoi(std::string(bits_text));
  if (prefix > width) return parse_error;
  const int host_bits = width - prefix;
  if (host_bits > 16) {
    return rangeTooLarge(block, width);
  }
  const int len = width / 8;
  for (int i = 0; i < len; i++) {
    const int keep = std::clamp(prefix - i * 8, 0, 8);
    b[i] &= static_cast<unsigned char>(0xFF00 >> keep);
  }
  const std::size_t count = std::size_t{1} << host_bits;
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; i++) {
    out.push_back(ipText(b, width == 32));
    incIP(b, len);
  }
  if (width == 32 && host_bits >= 2) {
    out.pop_back();
    out.erase(out.begin());
  }
  return out;
}

}  // namespace

Result<Expansion> Expand(const base::Context& ctx, const std::vector<std::string>& lines,
                         const std::vector<int>& ports, int max_hosts, const Resolver& resolver) {
  Expansion out;
  std::unordered_map<std::string, std::size_t> index;
  auto add = [&](std::string host, const std::vector<int>& entry_ports) {
    if (static_cast<int>(out.Targets.size()) >= max_hosts) {
      out.Skipped++;
      return;
    }
    if (auto it = index.find(host); it != index.end()) {
      std::vector<int>& merged = out.Targets[it->second].ports;
      merged.insert(merged.end(), entry_ports.begin(), entry_ports.end());
      std::ranges::sort(merged);
      merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
      return;
    }
    index.emplace(host, out.Targets.size());
    out.Targets.push_back(target{.host = std::move(host), .ports = entry_ports});
  };
  for (const auto& line : lines) {
    const std::string_view entry = base::TrimSpace(line);
    if (entry.empty() || entry.starts_with('#')) continue;
    QV_ASSIGN_OR_RETURN(splitEntry split, splitPorts(entry));
    const std::vector<int> entry_ports = split.port ? std::vector<int>{*split.port} : ports;
    if (split.host.find('/') != std::string::npos) {
      QV_ASSIGN_OR_RETURN(auto hosts, expandCIDR(split.host));
      for (auto& h : hosts) add(std::move(h), entry_ports);
      continue;
    }
    if (!isIPLiteral(split.host)) {
      if (auto found = resolver.LookupHost(ctx, split.host); !found) {
        return Error::WithCause("cannot resolve " + base::Quote(split.host) + ": " + found.error().Message(),
                                found.error());
      }
    }
    add(std::move(split.host), entry_ports);
  }
  return out;
}

bool lessHost(std::string_view a, std::string_view b) {
  auto x = ipBytes(a);
  auto y = ipBytes(b);
  if (x && y) return *x < *y;
  return a < b;
}

std::string ptrName(const base::Context& ctx, const Resolver& resolver, std::string_view ip, base::Duration timeout) {
  auto names = resolver.LookupAddr(ctx, ip, timeout);
  if (!names || names->empty()) return {};
  std::string_view name = names->front();
  if (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

std::optional<Conn> connectTo(const base::Context& ctx, const probeEnv& env, const std::string& host, int port,
                              std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> addrs;
  if (isIPLiteral(host)) {
    addrs.push_back(host);
  } else {
    auto found = env.resolve->LookupHost(ctx, host);
    if (!found) return std::nullopt;
    addrs = std::move(*found);
  }
  for (const auto& addr : addrs) {
    if (auto c = env.dial->Dial(ctx, addr, port, deadline)) return std::move(*c);
    if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) break;
  }
  return std::nullopt;
}

Result<SSL_CTX*> newProbeContext() {
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  if (tls == nullptr) return ossl::OpenSSLError("new TLS context");
  SSL_CTX_set_verify(tls, SSL_VERIFY_NONE, nullptr);
  if (auto pinned = ossl::PinKeyExchangeGroups(tls, ossl::kProbeKeyExchangeGroups); !pinned) {
    SSL_CTX_free(tls);
    return pinned.error();
  }
  return tls;
}

namespace {

// Peer texts are stored and shown: invalid UTF-8 and NUL become U+FFFD.
std::string cleanText(std::string_view s) {
  std::string valid = base::ToValidUTF8(s);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

std::string nameText(const X509_NAME* name) {
  ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(std::max(n, 0L)));
}

std::vector<std::string> dnsNames(const X509& leaf) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(&leaf, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != GEN_DNS) continue;
    const ASN1_STRING* s = g->d.dNSName;
    out.push_back(cleanText(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                             static_cast<std::size_t>(ASN1_STRING_length(s)))));
  }
  GENERAL_NAMES_free(names);
  return out;
}

struct sslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The leaf presented over conn after a handshake that verifies nothing,
// or null. sni: the name offered, none when empty.
ossl::X509Ptr leafOver(const base::Context& ctx, Conn& conn, SSL_CTX* tls, const std::string& sni,
                       std::chrono::steady_clock::time_point deadline) {
  std::unique_ptr<SSL, sslFree> ssl(SSL_new(tls));
  if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(conn.FD())) != 1) return nullptr;
  SSL_set_connect_state(ssl.get());
  // SSL_set_tlsext_host_name is a macro with an old-style cast.
  if (!sni.empty()) {
    SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(sni.c_str()));
  }
  while (true) {
    const int rc = SSL_do_handshake(ssl.get());
    if (rc == 1) break;
    const int err = SSL_get_error(ssl.get(), rc);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      ERR_clear_error();
      return nullptr;
    }
    if (!waitFD(ctx, conn.FD(), events, deadline)) return nullptr;
  }
  ossl::X509Ptr leaf(SSL_get1_peer_certificate(ssl.get()));
  ssl.reset();
  conn.Close();
  return leaf;
}

// The leaf the endpoint presents, or null. SNI for names only.
ossl::X509Ptr handshake(const base::Context& ctx, const probeEnv& env, const std::string& host, int port,
                        std::chrono::steady_clock::time_point deadline) {
  std::optional<Conn> conn = connectTo(ctx, env, host, port, deadline);
  if (!conn) return nullptr;
  return leafOver(ctx, *conn, env.tls, isIPLiteral(host) ? std::string() : host, deadline);
}

}  // namespace

std::optional<Finding> probe(const base::Context& ctx, const probeEnv& env, const std::string& host, int port,
                             base::Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  ossl::X509Ptr leaf = handshake(ctx, env, host, port, deadline);
  if (!leaf) return std::nullopt;
  Finding f;
  f.Host = host;
  f.Port = port;
  f.Thumbprint = ossl::Hex(ossl::SHA1(ossl::CertDER(*leaf)), ossl::HexCase::Upper);
  f.Subject = cleanText(ossl::CommonName(*X509_get_subject_name(leaf.get())));
  f.Issuer = cleanText(ossl::CommonName(*X509_get_issuer_name(leaf.get())));
  f.DNSNames = dnsNames(*leaf);
  if (f.DNSNames.empty() && !f.Subject.empty()) f.DNSNames.push_back(f.Subject);
  f.NotAfter = ossl::NotAfter(*leaf);
  f.SelfSigned = nameText(X509_get_subject_name(leaf.get())) == nameText(X509_get_issuer_name(leaf.get()));
  f.SeenAt = env.clock->Now();
  if (isIPLiteral(host)) f.Hostname = cleanText(ptrName(ctx, *env.resolve, host, timeout));
  identity id = identify(ctx, env, host, port, timeout, *leaf);
  f.Product = std::move(id.product);
  f.Banner = cleanText(id.banner);
  return f;
}

std::optional<std::string> PresentedLeaf(const base::Context& ctx, const Dialer& dial, std::string_view ip, int port,
                                         std::chrono::steady_clock::time_point deadline) {
  // One client context for every caller: SSL_new on it is thread-safe.
  static SSL_CTX* const tls = [] {
    auto made = newProbeContext();
    if (!made) return static_cast<SSL_CTX*>(nullptr);
    SSL_CTX_set_min_proto_version(*made, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(*made, TLS1_3_VERSION);
    return *made;
  }();
  if (tls == nullptr) return std::nullopt;
  auto conn = dial.Dial(ctx, ip, port, deadline);
  if (!conn) return std::nullopt;
  ossl::X509Ptr leaf = leafOver(ctx, *conn, tls, "", deadline);
  if (!leaf) return std::nullopt;
  return ossl::CertDER(*leaf);
}

ScanResult Scan(const base::Context& ctx, const std::vector<std::string>& lines, Options options,
                const Network& net) {
  options = withDefaults(std::move(options));
  probeEnv env{.dial = net.Dial ? net.Dial : &SystemDialer(),
               .resolve = net.Resolve ? net.Resolve : &SystemResolver(),
               .clock = net.Clock ? net.Clock : &base::RealClock::Get(),
               .tls = nullptr};
  auto expanded = Expand(ctx, lines, options.Ports, options.MaxHosts, *env.resolve);
  if (!expanded) return ScanResult{.Findings = {}, .Skipped = 0, .Err = std::move(expanded).error()};
  ScanResult out{.Findings = {}, .Skipped = expanded->Skipped, .Err = std::nullopt};

  struct pair {
    const std::string* host;
    int port;
  };
  std::vector<pair> pairs;
  for (const auto& t : expanded->Targets) {
    for (int port : t.ports) pairs.push_back(pair{.host = &t.host, .port = port});
  }
  auto tls = newProbeContext();
  if (!tls) return ScanResult{.Findings = {}, .Skipped = 0, .Err = std::move(tls).error()};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> owned_tls(*tls, &SSL_CTX_free);
  env.tls = *tls;

  // A pool of at most Concurrency workers takes the pairs in list order, so
  // no thread waits per pending probe; joining them all is the wait.
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  // A passed deadline counts as ended before the context's timer says so.
  auto ended = [&ctx] {
    auto d = ctx.Deadline();
    return ctx.Done() || (d && std::chrono::steady_clock::now() >= *d);
  };
  auto work = [&] {
    while (!ended()) {
      const std::size_t i = next.fetch_add(1);
      if (i >= pairs.size()) return;
      std::optional<Finding> f = probe(ctx, env, *pairs[i].host, pairs[i].port, options.Timeout);
      if (!f) continue;
      std::lock_guard lock(mu);
      out.Findings.push_back(std::move(*f));
    }
  };
  const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(options.Concurrency), pairs.size());
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (std::size_t i = 0; i < workers; i++) pool.emplace_back(work);
  for (auto& t : pool) t.join();

  // Address and name order together are no strict weak order, so the sort
  // must be one that stays in bounds whatever the comparison says.
  std::ranges::stable_sort(out.Findings, [](const Finding& a, const Finding& b) {
    if (a.Host == b.Host) return a.Port < b.Port;
    return lessHost(a.Host, b.Host);
  });
  if (ended() && !ctx.Done()) ctx.WaitFor(std::chrono::seconds(1));
  out.Err = ctx.Err();
  return out;
}

}  // namespace quorvane::netscan
