// runAgent: from the configuration to the poll loop.
#include "agent.h"

#include "base/duration.h"
#include "version/version.h"

namespace quorvane::agentcmd {

void runTicker(const base::Context& ctx, const base::Clock& clock, base::Duration interval,
               const std::function<void(const base::Context&)>& fn) {
  const auto step = std::chrono::duration_cast<base::Time::duration>(interval);
  base::Time next = clock.Now() + step;
  while (true) {
    if (base::WaitUntil(ctx, clock, next) == base::WaitOutcome::Done) return;
    fn(ctx);
    base::Time now = clock.Now();
    next += step;
    // Slots that passed while fn ran count as one, due at once.
    if (next <= now) next += ((now - next) / step) * step;
  }
}

Result<void> runAgent(const base::Context& ctx, const runOptions& opts) {
  QV_ASSIGN_OR_RETURN(config::Config conf, config::Load(opts.ConfigPath, opts.Env));
  std::shared_ptr<logging::Writer> out = opts.LogWriter;
  if (opts.ServiceLog) {
    QV_ASSIGN_OR_RETURN(out, logging::OpenServiceLog(conf.Agent.DataDir));
  }
  auto logger = logging::New(conf.Logging.Level, conf.Logging.Format, out);
  const config::Agent& cfg = conf.Agent;
  logger->Info("starting quorvane-agent",
               {{"version", version::Version}, {"server_url", cfg.ServerURL}, {"max_parallel", cfg.MaxParallel}});
  cleanupUpdate();
  const base::Clock& clock = opts.Clock != nullptr ? *opts.Clock : base::RealClock::Get();
  auto a = newAgent(cfg, logger, clock, opts.Facts ? *opts.Facts : realHostFacts());
  a->restart = opts.Restart;
  a->configPath = opts.ConfigPath;
  a->inService = static_cast<bool>(opts.Restart);
  if (a->inService) {
    a->caps.push_back("restart");
    a->caps.push_back("update");
  }
  a->caps.push_back("remove");
  a->scanInterval = scanInterval(cfg.ScanInterval);

  if (std::string reason = idleReason(cfg, a->hasIdentity()); !reason.empty()) {
    logger->Warn(reason + "; agent will idle until configured");
    ctx.Wait();
    logger->Info("quorvane-agent stopped");
    return Ok();
  }
  if (auto r = a->ensureEnrolled(ctx); !r) return Wrap("enroll", std::move(r).error());
  base::Duration interval = pollInterval(cfg.PollInterval);
  logger->Info("agent enrolled", {{"agent_id", a->agentID()}, {"poll_interval", interval}});

  base::TaskGroup poller;
  poller.Go([&a, ctx] { a->serveChallenges(ctx); });
  a->tick(ctx);
  runTicker(ctx, clock, interval, [&a](const base::Context& c) { a->tick(c); });
  poller.Wait();
  a->tasks.Wait();
  logger->Info("quorvane-agent stopped");
  return Ok();
}

}  // namespace quorvane::agentcmd
