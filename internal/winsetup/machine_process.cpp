#include "winsetup/machine.h"

#include <algorithm>

#include "base/strings.h"
#include "base/wake.h"
#include "logging/logging.h"
#include "winreg/winreg.h"
#include "winsetup/machine_internal.h"
#include "winsetup/pending.h"
#include "winsetup/winpath.h"

namespace quorvane::winsetup {
namespace {

constexpr std::string_view kSessionManagerKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr std::string_view kPendingValue = "PendingFileRenameOperations";
constexpr std::string_view kUnknownProgram = "an unknown program";

Result<std::vector<std::uint32_t>> consoles(Processes& procs, std::string_view folder) {
  QV_ASSIGN_OR_RETURN(auto snapshot, procs.Snapshot());
  const std::uint32_t self = procs.Self();
  std::vector<std::uint32_t> ids;
  for (const auto& p : snapshot) {
    if (p.ID == 0 || p.ID == self || !imageNamed(p.Image, "quorvane-server.exe")) continue;
    auto h = procs.Open(p.ID, QueryLimited);
    if (!h) continue;
    auto path = procs.ImagePath(*h);
    procs.Close(*h);
    if (path && sameFile(parentOf(*path), folder)) ids.push_back(p.ID);
  }
  return ids;
}

void closeWindowsOf(Windows& wins, const std::vector<std::uint32_t>& ids) {
  wins.EachTopLevel([&](std::uint64_t window, std::uint32_t pid) {
    if (std::find(ids.begin(), ids.end(), pid) != ids.end()) wins.PostClose(window);
  });
}

std::vector<std::uint32_t> listeners(TCPTables& tcp, int port) {
  std::vector<std::uint32_t> ids;
  for (IPFamily family : {IPFamily::IPv4, IPFamily::IPv6}) {
    auto table = tcp.Listeners(family);
    if (!table) continue;
    for (std::uint32_t id : listenersIn(*table, family, port)) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  return ids;
}

std::string processName(Processes& procs, std::uint32_t pid) {
  if (pid == 4) return "System (PID 4): HTTP.sys, as used by IIS and other Windows web services";
  std::string name(kUnknownProgram);
  if (auto h = procs.Open(pid, QueryLimited)) {
    if (auto path = procs.ImagePath(*h)) name = *path;
    procs.Close(*h);
  }
  return name + " (PID " + std::to_string(pid) + ")";
}

std::string portHolders(Processes& procs, TCPTables& tcp, int port) {
  if (port == 0) return std::string(kUnknownProgram);
  std::vector<std::string> names;
  for (std::uint32_t id : listeners(tcp, port)) names.push_back(processName(procs, id));
  if (names.empty()) {
    return "no listening program (Windows may reserve the port: netsh interface ipv4 show excludedportrange "
           "protocol=tcp)";
  }
  return base::Join(names, ", ");
}

}  // namespace

Result<void> Machine::CloseConsoles(const base::Context& ctx, std::string_view dir,
                                    const std::function<void()>& found) {
  Processes& procs = *layers_.Procs;
  const base::Clock& clock = *layers_.Clock;
  mayEndAnyProcess(*Log, procs);
  QV_ASSIGN_OR_RETURN(auto ids, consoles(procs, dir));
  if (ids.empty()) return Ok();
  Log->Info("closing Quorvane running in a console", {{"count", ids.size()}});
  if (found) found();
  closeWindowsOf(*layers_.Wins, ids);

  const base::Time close_until = clock.Now() + std::chrono::seconds(5);
  while (true) {
    QV_ASSIGN_OR_RETURN(auto left, consoles(procs, dir));
    if (left.empty()) return Ok();
    if (clock.Now() >= close_until) break;
    if (!base::Sleep(ctx, clock, kPollEvery)) return *ctx.Err();
  }
  QV_ASSIGN_OR_RETURN(auto stayed, consoles(procs, dir));
  std::vector<Error> kept;
  for (std::uint32_t pid : stayed) {
    Log->Warn("ending process", {{"pid", pid}});
    if (auto e = endProcess(procs, pid); !e) kept.push_back(Wrap("process " + std::to_string(pid), e.error()));
  }
  const base::Time end_until = clock.Now() + std::chrono::seconds(10);
  while (true) {
    auto left = consoles(procs, dir);
    if (!left) {
      kept.push_back(std::move(left).error());
      return joinErrors(kept);
    }
    if (left->empty()) {
      if (kept.empty()) return Ok();
      return joinErrors(kept);
    }
    if (clock.Now() >= end_until) break;
    if (!base::Sleep(ctx, clock, kPollEvery)) return *ctx.Err();
  }
  kept.push_back(Error("processes still running after being ended"));
  return joinErrors(kept);
}

std::string Machine::HeldBy(std::string_view addr) { return portHolders(*layers_.Procs, *layers_.TCP, portOf(addr)); }

Result<void> Machine::CheckPorts(std::string_view config) {
  const ServerFacts facts = ServerOf(config, Env);
  std::vector<Error> kept;
  const std::pair<std::string_view, std::string> addrs[] = {{"server.http_addr", facts.Listen},
                                                            {"agent.listen_addr", facts.AgentAddr}};
  for (const auto& [setting, addr] : addrs) {
    if (addr.empty()) continue;
    auto bound = Bindable(addr);
    if (bound) continue;
    const std::string holders = HeldBy(addr);
    Log->Error("the server cannot listen",
               {{"setting", setting}, {"addr", addr}, {"error", bound.error()}, {"held_by", holders}});
    const std::string rest = " " + std::string(setting) + " " + addr + ": " + bound.error().Message() +
                             ". Held by " + holders + ". Free the port or set " + std::string(setting) + " in " +
                             std::string(config) + " to another address, then run the setup again";
    kept.push_back(Error::WithCause(std::string(ErrAddressInUse.Text) + ":" + rest, Error(ErrAddressInUse)));
  }
  if (kept.empty()) return Ok();
  return joinErrors(kept);
}

Result<void> ClearPending(winreg::Registry& registry, std::string_view folder) {
  QV_ASSIGN_OR_RETURN(auto key, registry.Open(kSessionManagerKey, winreg::Query | winreg::Set));
  auto type = key->TypeOf(kPendingValue);
  if (!type) {
    if (type.error().Is(winreg::ErrNotExist)) return Ok();
    return std::move(type).error();
  }
  if (*type != winreg::ValueType::MultiString) return Ok();
  QV_ASSIGN_OR_RETURN(auto texts, key->Strings(kPendingValue));
  if (texts.empty()) return Ok();
  std::vector<pendingPair> pairs;
  for (std::size_t i = 0; i < texts.size(); i += 2) {
    pairs.push_back({texts[i], i + 1 < texts.size() ? texts[i + 1] : std::string()});
  }
  auto [kept, dropped] = withoutDir(pairs, folder);
  if (dropped == 0) return Ok();
  if (kept.empty()) return key->DeleteValue(kPendingValue);
  std::vector<std::string> out;
  for (const auto& p : kept) {
    out.push_back(p.from);
    out.push_back(p.to);
  }
  if (auto set = key->SetStrings(kPendingValue, out); !set) return Wrap("RegSetValueEx", std::move(set).error());
  return Ok();
}

Result<void> Machine::ClearPending(std::string_view dir) { return winsetup::ClearPending(*layers_.Registry, dir); }

}  // namespace quorvane::winsetup
