// The listening TCP sockets of the host, the TLS probe of each port and the
// SSL bindings of HTTP.sys: what serves TLS without any configuration that
// another detector reads.

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/host_fs.h"
#include "discover/scan_internal.h"
#include "ossl/ossl.h"

namespace quorvane::discover {
namespace {

constexpr int kExcludedPorts[] = {135, 139, 445, 5985, 47001};
constexpr int kHighestProbedPort = 49151;
constexpr std::size_t kMaxProbedPorts = 128;
constexpr std::size_t kParallelProbes = 16;
constexpr auto kProbeLimit = std::chrono::seconds(2);
constexpr std::string_view kHTTPParams = "SYSTEM\\CurrentControlSet\\Services\\HTTP\\Parameters";

const RE2& UsersPattern() {
  static const RE2 re(R"re(users:\(\("([^"]+)",pid=(\d+))re");
  return re;
}

// Text of a JSON member that may be missing or null.
std::string ListenerText(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument(std::string("member ") + key + " is not text");
  return it->get<std::string>();
}

int ListenerInt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw std::invalid_argument(std::string("member ") + key + " is not an integer");
  const auto v = it->get<std::int64_t>();
  if (v < INT_MIN || v > INT_MAX) throw std::invalid_argument(std::string("member ") + key + " is out of range");
  return static_cast<int>(v);
}

// An IPv4 (4 bytes used) or IPv6 address in its text form; none for other text.
struct ipBytes {
  bool v6 = false;
  std::array<unsigned char, 16> b{};
};
std::optional<ipBytes> parseIP(std::string_view text) {
  const std::string a(text);
  ipBytes out;
  if (::inet_pton(AF_INET, a.c_str(), out.b.data()) == 1) return out;
  out.v6 = true;
  if (::inet_pton(AF_INET6, a.c_str(), out.b.data()) == 1) return out;
  return std::nullopt;
}

}  // namespace

std::vector<listener> parseSS(std::string_view output) {
  std::vector<listener> out;
  for (std::string_view line : base::Split(output, "\n")) {
    const auto fields = base::Fields(line);
    if (fields.size() < 4) continue;
    const std::string_view local = fields[3];
    const auto colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    listener l;
    const auto port = base::ParseInt(local.substr(colon + 1));
    l.Port = port && *port >= 0 && *port <= INT_MAX ? static_cast<int>(*port) : 0;
    std::string_view addr = local.substr(0, colon);
    while (!addr.empty() && (addr.front() == '[' || addr.front() == ']')) addr.remove_prefix(1);
    while (!addr.empty() && (addr.back() == '[' || addr.back() == ']')) addr.remove_suffix(1);
    l.Addr = std::string(addr);
    std::string name, pid;
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), UsersPattern(), &name, &pid)) {
      l.Name = std::move(name);
      const auto n = base::ParseInt(pid);
      l.PID = n && *n <= INT_MAX ? static_cast<int>(*n) : 0;
    }
    out.push_back(std::move(l));
  }
  return out;
}

std::pair<std::vector<listener>, std::optional<Error>> parseListenerJSON(std::string_view output) {
  std::string text(base::TrimSpace(output));
  if (text.empty()) return {{}, std::nullopt};
  if (text.front() == '{') text = "[" + text + "]";
  auto fail = [](std::string why) { return Error("decode listener list: " + why); };
  if (jsonTooDeep(text)) return {{}, fail("nested too deep")};
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return {{}, fail("not JSON")};
  if (!doc.is_array()) return {{}, fail("not a list")};
  std::vector<listener> out;
  for (const auto& item : doc) {
    try {
      if (!item.is_object()) throw std::invalid_argument("an entry is not an object");
      listener l;
      l.Addr = ListenerText(item, "a");
      l.Port = ListenerInt(item, "port");
      l.PID = ListenerInt(item, "pid");
      l.Name = ListenerText(item, "name");
      l.Path = ListenerText(item, "path");
      l.KC = ListenerText(item, "kc");
      l.SID = ListenerText(item, "sid");
      out.push_back(std::move(l));
    } catch (const std::exception& ex) {
      return {std::move(out), fail(ex.what())};
    }
  }
  return {std::move(out), std::nullopt};
}

std::pair<std::vector<listener>, std::optional<Error>> readListeners(const base::Context& ctx, env& e) {
  if (e.windows()) {
    if (!e.win) return {{}, std::nullopt};
    auto got = e.win->tcpListeners();
    if (!got) return {{}, std::move(got).error()};
    return {std::move(*got), std::nullopt};
  }
  RunOutput got = e.run(ctx, "ss", {"-ltnpH"});
  if (got.Err) return {{}, std::nullopt};
  std::vector<listener> ls = parseSS(got.Output);
  for (auto& l : ls) {
    if (l.PID <= 0) continue;
    const std::string proc = "/proc/" + std::to_string(l.PID);
    if (auto exe = e.readlink(proc + "/exe")) l.Path = std::move(*exe);
    if (l.Name != "java") continue;
    auto cmdline = e.read(proc + "/cmdline");
    if (!cmdline) continue;
    for (std::string_view arg : base::Split(*cmdline, std::string_view("\0", 1))) {
      constexpr std::string_view kHome = "-Dkc.home.dir=";
      if (arg.starts_with(kHome)) l.KC = std::string(arg.substr(kHome.size()));
    }
  }
  return {std::move(ls), std::nullopt};
}

std::pair<const std::vector<listener>&, const std::optional<Error>&> env::listeners(const base::Context& ctx) {
  if (!lst) {
    auto [ls, err] = readListeners(ctx, *this);
    lst = listenerList{std::move(ls), std::move(err)};
  }
  return {lst->ls, lst->err};
}

bool isLoopback(std::string_view addr) {
  auto ip = parseIP(addr);
  if (!ip) return false;
  const unsigned char* b = ip->b.data();
  if (!ip->v6) return b[0] == 127;
  static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(b, b + 16, kOne)) return true;
  // ::ffff:127.x.x.x is loopback too.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(b, b + 12, kMapped) && b[12] == 127;
}

namespace {

// The address a probe of a listener on addr dials.
std::string probeHost(std::string_view addr) {
  auto ip = parseIP(addr);
  if (!ip) return "127.0.0.1";
  const unsigned char* b = ip->b.data();
  if (!ip->v6) return std::all_of(b, b + 4, [](unsigned char x) { return x == 0; }) ? "127.0.0.1" : std::string(addr);
  if (std::all_of(b, b + 16, [](unsigned char x) { return x == 0; })) return "::1";
  static constexpr unsigned char kMappedAny[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  if (std::equal(b, b + 16, kMappedAny)) return "127.0.0.1";
  return std::string(addr);
}

}  // namespace

std::optional<Cert> env::probeTLS(const base::Context& ctx, const listener& l) {
  if (probe) return probe(l);
  if (ctx.Done() || l.Port <= 0 || l.Port > 65535) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  auto der = presentedLeaf(ctx, probeHost(l.Addr), l.Port, deadline);
  if (!der) return std::nullopt;
  auto cert = ossl::ParseCertDER(*der);
  if (!cert) return std::nullopt;
  return certInfo(**cert);
}

std::string programName(const listener& l) {
  std::string name = l.Name.empty() ? "port " + std::to_string(l.Port) : l.Name;
  if (l.Path.empty()) return name;
  const std::string_view sep = l.Path.find('\\') != std::string::npos ? "\\" : "/";
  auto parts = base::Split(l.Path, sep);
  std::vector<std::string> kept;
  for (std::size_t i = 1; i + 1 < parts.size() && kept.size() < 2; i++) {
    const std::string lower = base::ToLowerASCII(parts[i]);
    if (lower.empty() || lower.starts_with("program files")) continue;
    if (lower == "opt" || lower == "usr" || lower == "bin" || lower == "jre" || lower == "java" || lower == "local") {
      continue;
    }
    kept.emplace_back(parts[i]);
  }
  if (kept.empty()) return name;
  return name + " \u2013 " + base::Join(kept, sep);
}

std::vector<listener> probeChoice(const std::vector<listener>& ls) {
  std::vector<listener> chosen;
  std::vector<int> ports;
  for (const auto& l : ls) {
    if (chosen.size() >= kMaxProbedPorts) break;
    if (std::find(ports.begin(), ports.end(), l.Port) != ports.end()) continue;
    if (std::find(std::begin(kExcludedPorts), std::end(kExcludedPorts), l.Port) != std::end(kExcludedPorts)) continue;
    if (l.Port > kHighestProbedPort || l.PID == 4 || isLoopback(l.Addr)) continue;
    ports.push_back(l.Port);
    chosen.push_back(l);
  }
  return chosen;
}

scanResult scanTLSPorts(const base::Context& ctx, env& e) {
  auto [ls, err] = e.listeners(ctx);
  if (err) return {{}, *err};
  const std::vector<listener> chosen = probeChoice(ls);
  if (chosen.empty()) return {};
  std::mutex mu;
  std::vector<found> apps;
  std::atomic<std::size_t> next{0};
  // A pool of at most 16 workers takes the ports in order; the pool's size
  // is the bound on probes at once.
  auto work = [&] {
    while (true) {
      const std::size_t i = next.fetch_add(1);
      if (i >= chosen.size()) return;
      const listener l = chosen[i];
      std::optional<Cert> cert;
      try {
        cert = e.probeTLS(ctx, l);
      } catch (...) {
        cert.reset();
      }
      if (!cert) continue;
      found f;
      f.app.Kind = "tlsport";
      f.app.TLS = true;
      f.app.Name = programName(l);
      f.app.Source = l.Path;
      f.app.Listen = {std::to_string(l.Port)};
      f.app.Thumbprint = cert->Thumbprint;
      f.app.Cert = std::move(cert);
      std::lock_guard lock(mu);
      apps.push_back(std::move(f));
    }
  };
  {
    std::vector<std::jthread> pool;
    for (std::size_t i = 0; i < std::min(kParallelProbes, chosen.size()); i++) pool.emplace_back(work);
  }
  std::stable_sort(apps.begin(), apps.end(), [](const found& a, const found& b) {
    return base::ParseInt(a.app.Listen[0]).value_or(0) < base::ParseInt(b.app.Listen[0]).value_or(0);
  });
  return {std::move(apps), std::nullopt};
}

std::vector<App> dropClaimed(std::vector<App> apps) {
  std::vector<std::string> claimed, httpsys;
  for (const auto& a : apps) {
    auto& into = a.Kind == "httpsys" ? httpsys : claimed;
    if (a.Kind == "tlsport") continue;
    into.insert(into.end(), a.Listen.begin(), a.Listen.end());
  }
  auto has = [](const std::vector<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  std::erase_if(apps, [&](const App& a) {
    const std::string first = a.Listen.empty() ? std::string() : a.Listen.front();
    if (a.Kind == "httpsys") return has(claimed, first);
    if (a.Kind == "tlsport") return has(claimed, first) || has(httpsys, first);
    return false;
  });
  return apps;
}

scanResult scanHTTPSys(const base::Context&, env& e) {
  if (!e.win) return {};
  std::vector<found> named;
  std::map<std::string, found> byPort;
  for (const std::string_view sub : {"SslBindingInfo", "SslSniBindingInfo"}) {
    const bool sni = sub == "SslSniBindingInfo";
    const std::string key = std::string(kHTTPParams) + "\\" + std::string(sub);
    std::vector<std::string> bindings = e.win->regSubkeys(key);
    std::sort(bindings.begin(), bindings.end());
    for (const auto& b : bindings) {
      const auto colon = b.rfind(':');
      if (colon == std::string::npos) continue;
      const std::string host = b.substr(0, colon), port = b.substr(colon + 1);
      auto [hash, present] = e.win->regValue(key + "\\" + b, "SslCertHash");
      if (!present || hash.empty()) continue;
      if (!sni) {
        if (auto it = byPort.find(port); it != byPort.end()) {
          it->second.app.Name += ", " + b;
          continue;
        }
      }
      found f;
      f.app.Kind = "httpsys";
      f.app.Name = b;
      f.app.Source = "HTTP.sys " + b;
      if (sni) f.app.Hosts = {host};
      f.app.Listen = {port};
      f.app.TLS = true;
      f.app.Thumbprint = base::ToUpperASCII(hash);
      f.app.Cert = e.win->storeCert(f.app.Thumbprint);
      Suggestion s{.Type = "httpsys", .Config = {}};
      if (!port.empty()) s.Config["port"] = port;
      if (sni && !host.empty()) s.Config["host"] = host;
      f.app.Suggest = std::move(s);
      if (sni) {
        named.push_back(std::move(f));
      } else {
        byPort.emplace(port, std::move(f));
      }
    }
  }
  for (auto& [port, f] : byPort) named.push_back(std::move(f));
  return {std::move(named), std::nullopt};
}

}  // namespace quorvane::discover
