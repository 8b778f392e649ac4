#include "callbacks.h"

#include <map>
#include <set>
#include <vector>

#include "base/json_text.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/wake.h"
#include "config/admin.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "notify/dispatcher.h"
#include "store/agent_repo.h"
#include "store/audit_repo.h"
#include "store/conventions.h"
#include "store/settings_repo.h"
#include "version/version.h"

namespace quorvane::servercmd {
namespace {

constexpr std::string_view kAgentsOfflineKey = "notify.agents_offline";
constexpr std::string_view kUpdateFailedKey = "notify.update_failed";

std::string agentName(const store::Agent& a) { return a.Name.empty() ? a.Hostname : a.Name; }

}  // namespace

scheduler::NotifyFunc renewalCallback(notify::Dispatcher* notifier) {
  return [notifier](const base::Context& ctx, const scheduler::Notice& n) {
    notify::Event ev;
    if (!base::IsZero(n.NotAfter)) ev.Facts[std::string(notify::FactExpiresAt)] = base::FormatRFC3339(n.NotAfter);
    if (n.Trigger == notify::TriggerExpiring) ev.Facts[std::string(notify::FactDaysLeft)] = std::to_string(n.DaysLeft);
    ev.Trigger = n.Trigger;
    ev.Resolved = n.Resolved;
    // A renewal that ends a run of failures is announced once: channels with
    // a rule for "renewed" hear of it that way.
    if (n.Resolved) ev.Also = std::string(notify::TriggerRenewed);
    ev.CommonName = n.CommonName;
    ev.Detail = n.Detail;
    ev.DetailText = n.DetailText;
    ev.Link = "/certificates/" + n.CertID;
    notify::Dispatch(notifier, ctx, ev);
  };
}

crlserver::NotifyFunc crlFailureCallback(notify::Dispatcher* notifier) {
  return [notifier](const base::Context& ctx, std::string_view subject, std::string_view problem) {
    notify::Event ev;
    ev.Trigger = std::string(notify::TriggerCRLFailed);
    ev.Subject = std::string(notify::SubjectServer);
    ev.CommonName = std::string(subject);
    ev.Detail = std::string(problem);
    ev.Link = "/ca";
    notify::Dispatch(notifier, ctx, ev);
  };
}

selfupdate::AuditFunc updateAuditCallback(const store::AuditRepo* audit,
                                          std::shared_ptr<const logging::Logger> logger) {
  return [audit, logger = std::move(logger)](const base::Context& ctx, std::string_view from, std::string_view to,
                                             bool automatic) {
    // Updates an operator starts are audited where the operator starts them.
    if (!automatic || audit == nullptr) return;
    i18n::Text msg =
        i18n::Text().Add("msg.audit.self_update_auto", version::Display(from), version::Display(to));
    store::AuditEntry e{.ID = store::NewID(),
                        .Actor = "system",
                        .Action = "self_update",
                        .Target = "quorvane-server",
                        .Detail = msg.String(),
                        .DetailMsg = msg.Encode(),
                        .CreatedAt = base::RealClock::Get().Now()};
    if (auto r = audit->Add(ctx, std::move(e)); !r) {
      logger->Error("audit", {{"action", "self_update"}, {"error", r.error()}});
    }
  };
}

std::function<Result<void>(std::string_view hash)> initialAdminCallback(std::string cfgPath, std::string user) {
  if (cfgPath.empty()) cfgPath = "config.yaml";
  return [cfgPath = std::move(cfgPath), user = std::move(user)](std::string_view hash) {
    return config::SaveInitialAdmin(cfgPath, user, hash);
  };
}

std::string healthBody(std::string_view version, std::string_view commit, std::string_view built) {
  std::string out = "{\"status\":\"ok\",\"version\":";
  base::AppendJSONString(out, version);
  out += ",\"commit\":";
  base::AppendJSONString(out, commit);
  out += ",\"built\":";
  base::AppendJSONString(out, built);
  out += "}\n";
  return out;
}

httpd::Handler healthHandler() {
  return [body = healthBody(version::Version, version::Commit, version::Date)](httpd::Request&,
                                                                                httpd::Response& w) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(body);
  };
}

void agentWatchdog(const base::Context& ctx, const store::AgentRepo& agents, const store::SettingsRepo& settings,
                   notify::Dispatcher* notifier, const logging::Logger& logger, const base::Clock& clock) {
  constexpr auto kTick = std::chrono::minutes(2);
  constexpr auto kStale = std::chrono::minutes(3);
  base::Every(
      ctx, clock, kTick, nullptr,
      [&](const base::Context& loop) {
        if (auto r = agents.MarkStaleOffline(loop, clock.Now() - kStale); !r) {
          logger.Error("mark offline agents", {{"error", r.error()}});
        }
        notifyAgentsOffline(loop, agents, settings, notifier, logger, clock.Now());
      },
      {.RunAtStart = false});
}

void notifyAgentsOffline(const base::Context& ctx, const store::AgentRepo& agents,
                         const store::SettingsRepo& settings, notify::Dispatcher* notifier,
                         const logging::Logger& logger, base::Time now) {
  auto list = agents.List(ctx);
  if (!list) {
    logger.Error("notify: list agents", {{"error", list.error()}});
    return;
  }
  auto stored = settings.Get(ctx, kAgentsOfflineKey);
  if (!stored) {
    logger.Error("notify: read reported agents", {{"error", stored.error()}});
    return;
  }
  const std::string before = stored->value_or("");
  std::set<std::string, std::less<>> reported;
  for (auto& id : base::Split(before, ",")) {
    if (!id.empty()) reported.insert(std::string(id));
  }
  std::vector<std::string> next;
  for (const store::Agent& a : *list) {
    const bool overdue =
        a.Status == "offline" && !base::IsZero(a.LastSeenAt) && now - a.LastSeenAt >= std::chrono::minutes(30);
    const bool wasReported = reported.contains(a.ID);
    notify::Event ev{.Trigger = std::string(notify::TriggerAgentOffline),
                     .Subject = std::string(notify::SubjectAgent),
                     .CommonName = agentName(a),
                     .Link = "/agents/" + a.ID};
    if (overdue) {
      if (!wasReported) {
        ev.Facts[std::string(notify::FactLastSeen)] = base::FormatRFC3339(a.LastSeenAt);
        notify::Dispatch(notifier, ctx, ev);
      }
      next.push_back(a.ID);
    } else if (wasReported) {
      if (a.Status == "online") {
        ev.Resolved = true;
        notify::Dispatch(notifier, ctx, ev);
      } else {
        next.push_back(a.ID);
      }
    }
  }
  const std::string after = base::Join(next, ",");
  if (after == before) return;
  if (auto r = settings.Set(ctx, kAgentsOfflineKey, after); !r) {
    logger.Error("notify: store reported agents", {{"error", r.error()}});
  }
}

void notifyUpdateFailed(const base::Context& ctx, const store::SettingsRepo& settings, notify::Dispatcher* notifier,
                        const logging::Logger& logger, std::string_view rolledBack) {
  if (rolledBack.empty()) return;
  auto stored = settings.Get(ctx, kUpdateFailedKey);
  if (!stored || stored->value_or("") == rolledBack) return;
  notify::Event ev{.Trigger = std::string(notify::TriggerUpdateFailed),
                   .Subject = std::string(notify::SubjectServer),
                   .CommonName = version::Display(rolledBack),
                   .Link = "/settings"};
  ev.Facts[std::string(notify::FactVersion)] = version::Display(version::Version);
  notify::Dispatch(notifier, ctx, ev);
  if (auto r = settings.Set(ctx, kUpdateFailedKey, rolledBack); !r) {
    logger.Error("notify: store reported update", {{"error", r.error()}});
  }
}

}  // namespace quorvane::servercmd
