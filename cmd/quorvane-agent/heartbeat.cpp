// The heartbeat and the host facts it reports.
#include <algorithm>
#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

#include "agent.h"
#include "answer.h"
#include "base/hostport.h"
#include "base/strings.h"
#include "hostname/hostname.h"
#include "netio.h"
#include "osname/osname.h"
#include "version/version.h"

namespace quorvane::agentcmd {
namespace {

constexpr std::array<std::string_view, 11> kVirtualPrefixes{"docker", "br-",   "veth", "virbr", "cni",   "flannel",
                                                            "cali",   "vxlan", "kube", "lxc",   "podman"};

// An IPv4-mapped IPv6 address counts as its IPv4 address.
std::optional<ipBytes> ParseIP(std::string_view text) {
  auto parsed = parseIPText(text);
  if (!parsed || parsed->V4) return parsed;
  ipBytes ip = *parsed;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.Bytes.data(), kMapped, 12) == 0) {
    std::memmove(ip.Bytes.data(), ip.Bytes.data() + 12, 4);
    std::fill(ip.Bytes.begin() + 4, ip.Bytes.end(), 0);
    ip.V4 = true;
  }
  return ip;
}

// Loopback, link-local unicast and multicast addresses are never reported.
bool Skipped(const ipBytes& ip) {
  const auto& b = ip.Bytes;
  if (ip.V4) return b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] >= 224 && b[0] <= 239);
  static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(b.data(), kLoop, 16) == 0 || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || b[0] == 0xff;
}

bool IsLoopbackText(std::string_view text) {
  auto ip = ParseIP(text);
  if (!ip) return false;
  if (ip->V4) return ip->Bytes[0] == 127;
  static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip->Bytes.data(), kLoop, 16) == 0;
}

}  // namespace

hostFacts realHostFacts() {
  return {.FQDN = [] { return hostname::FQDN(); },
          .OSName = [] { return osname::Name(); },
          .Probe = probeLocal,
          .Interfaces = listInterfaces};
}

bool isVirtual(std::string_view name) {
  std::string lower = base::ToLowerASCII(name);
  for (auto p : kVirtualPrefixes) {
    if (lower.starts_with(p)) return true;
  }
  return false;
}

std::vector<std::string> collectAddresses(const std::optional<std::string>& probe,
                                          std::span<const interfaceAddr> interfaces) {
  std::vector<std::string> v4, v6;
  for (const auto& i : interfaces) {
    if (!i.Up || i.Loopback || isVirtual(i.Name)) continue;
    auto ip = ParseIP(i.Addr);
    if (!ip || Skipped(*ip)) continue;
    (ip->V4 ? v4 : v6).push_back(formatIP(*ip));
  }
  std::vector<std::string> out;
  auto add = [&](const std::string& a) {
    if (out.size() < kMaxAddresses && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  if (probe) {
    if (auto ip = ParseIP(*probe)) add(formatIP(*ip));
  }
  for (const auto& a : v4) add(a);
  for (const auto& a : v6) add(a);
  return out;
}

std::vector<std::string> localAddresses(const hostFacts& facts, std::string_view server_url) {
  std::optional<std::string> probe;
  auto hp = urlHostPort(server_url);
  if (hp && !hp->Host.empty() && facts.Probe) {
    probe = facts.Probe(base::JoinHostPort(hp->Host, hp->Port.empty() ? "443" : hp->Port));
    if (probe && IsLoopbackText(*probe)) probe.reset();
  }
  std::vector<interfaceAddr> ifs = facts.Interfaces ? facts.Interfaces() : std::vector<interfaceAddr>{};
  return collectAddresses(probe, ifs);
}

std::vector<std::string> agent::addresses() {
  base::Time now = clock.Now();
  if (!addrs.empty() && now - addrsAt <= kAddressCacheFor) return addrs;
  addrs = localAddresses(facts, cfg.ServerURL);
  addrsAt = now;
  return addrs;
}

Result<agentCommands> agent::heartbeat(const base::Context& ctx) {
  auto send = [&](bool basic) -> Result<agentCommands> {
    nlohmann::json body = {{"hostname", hostname}, {"capabilities", caps}};
    if (!basic) {
      body["version"] = version::Version;
      body["platform"] = version::Platform();
      body["addresses"] = addresses();
      if (std::string os = facts.OSName ? facts.OSName() : std::string(); !os.empty()) body["os"] = os;
    }
    nlohmann::json answer;
    QV_RETURN_IF_ERROR(doRequest(ctx, "POST", "/api/v1/agents/" + pathSegment(agentID()) + "/heartbeat", body.dump(), &answer));
    agentCommands cmds;
    QV_ASSIGN_OR_RETURN(cmds.Restart, answerSwitch(answer, "restart"));
    QV_ASSIGN_OR_RETURN(cmds.Scan, answerSwitch(answer, "scan"));
    QV_ASSIGN_OR_RETURN(cmds.Update, answerSwitch(answer, "update"));
    QV_ASSIGN_OR_RETURN(cmds.Remove, answerSwitch(answer, "remove"));
    return cmds;
  };
  bool was_basic = basicHeartbeat;
  auto got = send(was_basic);
  if (!got && !was_basic && refusedStatus(got.error()) == 400) {
    basicHeartbeat = true;
    logger->Info("the server does not know the extended heartbeat yet; sending the basic one");
    return send(true);
  }
  return got;
}

}  // namespace quorvane::agentcmd
