// Discovery runs: one at a time, its report uploaded as the server's
// inventory of this host.
#include "agent.h"
#include "discover/report.h"
#include "discover/scan.h"

namespace quorvane::agentcmd {

void agent::scan(const base::Context& ctx) {
  bool idle = false;
  // A request that meets a run in progress is dropped.
  if (!scanning.compare_exchange_strong(idle, true)) return;
  struct clearOnExit {
    std::atomic<bool>& flag;
    ~clearOnExit() { flag.store(false); }
  } clear{scanning};

  const discover::Report report = discover::Scan(ctx);
  std::string body;
  try {
    body = discover::EncodeReport(report);
  } catch (const std::exception& e) {
    logger->Error("encode scan result", {{"error", Error(e.what())}});
    return;
  }
  auto sent = doRequest(ctx, "POST", "/api/v1/agents/" + pathSegment(agentID()) + "/inventory", std::move(body), nullptr);
  if (!sent) {
    if (const int status = refusedStatus(sent.error()); status == 404 || status == 405) {
      logger->Info("the server does not take scan results yet; update quorvane-server");
    } else {
      logger->Warn("send scan result failed", {{"error", sent.error()}});
    }
    return;
  }
  logger->Info("scan result sent", {{"applications", report.Apps.size()},
                                    {"notes", report.Errors.size()},
                                    {"duration_ms", report.DurationMS}});
}

}  // namespace quorvane::agentcmd
