// Remote installation of agents from the agent list: the install form, the
// host-key decision, the jobs and flash texts the page shows, and the setup
// package each job builds once it knows the target's processor.

#include <array>
#include <chrono>
#include <climits>
#include <string>
#include <utility>

#include "base/strings.h"
#include "base/wake.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/values.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "ossl/ossl.h"
#include "remoteinstall/remoteinstall.h"
#include "store/settings_repo.h"
#include "web/agents/agentinstall.h"
#include "web/core/http.h"
#include "web/agentapi/programs.h"
#include "web/views/agents.h"
#include "web/views/text.h"

namespace quorvane::web {
namespace {

constexpr std::string_view kHostKeyPrefix = "remoteinstall.hostkey.";
// How long the install form waits to see a presented key; a rare admin
// request may hold its worker that long.
constexpr std::chrono::seconds kAwaitHostKey{8};
constexpr std::chrono::milliseconds kAwaitPoll{50};

struct installFlash {
  std::string_view Code;
  std::string_view Key;
  bool Error;
};
constexpr std::array<installFlash, 8> kInstallFlashes = {{
    {"started", "agents.flash.started", false},
    {"confirm", "agents.flash.confirm", false},
    {"invalid", "agents.flash.invalid", true},
    {"failed", "agents.flash.failed", true},
    {"confirmed", "agents.flash.confirmed", false},
    {"rejected", "agents.flash.rejected", false},
    {"gone", "agents.flash.gone", true},
    {"otherkey", "agents.flash.otherkey", true},
}};

std::string hostKeySetting(const remoteinstall::Spec& spec) {
  return std::string(kHostKeyPrefix) + base::ToLowerASCII(spec.Host) + ":" +
         std::to_string(remoteinstall::EffectivePort(spec));
}

// Empty, not a number or beyond an int: 0, the default port.
int formPort(std::string_view text) {
  auto v = base::ParseInt(text);
  if (!v || *v < INT_MIN || *v > INT_MAX) return 0;
  return static_cast<int>(*v);
}

std::string trimmed(httpd::Request& r, std::string_view key) {
  return std::string(base::TrimSpace(r.PostFormValue(key)));
}

void redirectInstall(httpd::Request& r, httpd::Response& w, std::string_view code, std::string_view reason = "") {
  std::string url = "/agents?install=" + std::string(code);
  if (!reason.empty()) url += "&reason=" + httpd::QueryEscape(reason);
  httpd::Redirect(r, w, url, 303);
}

// Whether the job starts to wait for a host key within wait.
bool awaitsHostKey(const base::Context& ctx, const base::Clock& clock, const remoteinstall::Job& job,
                   base::Duration wait) {
  const base::Time deadline = clock.Now() + wait;
  while (true) {
    auto s = job.Snapshot();
    if (s.HostKey) return true;
    if (!base::IsZero(s.Finished) || clock.Now() >= deadline) return false;
    if (!base::Sleep(ctx, clock, kAwaitPoll)) return false;
  }
}

}  // namespace

AgentInstall::AgentInstall(core::Deps& deps, Inputs inputs)
    : core::Wing(deps),
      inputs_(std::move(inputs)),
      installs_(std::make_unique<remoteinstall::Runner>(
          [events = deps.events] {
            if (events) events->publish("agents");
          },
          now())) {}

AgentInstall::~AgentInstall() = default;

void AgentInstall::StartRemoteInstalls(const base::Context& ctx, base::TaskGroup& tasks) { installs_->Bind(ctx, tasks); }

void AgentInstall::useKnownHostKey(const base::Context& ctx, remoteinstall::Spec& spec) const {
  if (deps_.settings == nullptr) return;
  std::string key = hostKeySetting(spec);
  std::string stored;
  if (auto got = deps_.settings->Get(ctx, key); got && *got) stored = **got;
  spec.KnownHostKey = stored;
  spec.RememberHostKey = [this, key, stored](std::string_view line) {
    if (line == stored) return;
    if (auto set = deps_.settings->Set(base::Context::Background(), key, line); !set) {
      deps_.logger->Warn("remote installation: storing the host key failed",
                    {{"target", key.substr(kHostKeyPrefix.size())}, {"error", set.error()}});
    }
  };
}

void AgentInstall::handleAgentInstall(httpd::Request& r, httpd::Response& w) {
  if (!r.ParseForm()) {
    uiError(w, r, 400, "err.invalid_form");
    return;
  }
  remoteinstall::Spec spec;
  spec.Platform = trimmed(r, "platform");
  spec.Host = trimmed(r, "host");
  spec.Port = formPort(trimmed(r, "port"));
  spec.User = trimmed(r, "user");
  spec.Password = base::Secret(std::string(r.PostFormValue("password")));
  spec.PrivateKey = base::Secret(trimmed(r, "private_key"));
  spec.HostKey = trimmed(r, "host_key");
  spec.HTTPS = !trimmed(r, "https").empty();
  spec.Insecure = !trimmed(r, "insecure").empty();
  if (spec.Host.empty() || spec.User.empty()) {
    redirectInstall(r, w, "invalid");
    return;
  }
  auto user = userFrom(r.Context());
  const CurrentUser who = user ? *user : CurrentUser{};
  views::EnrollInfo info = inputs_.EnrollInfo(r, who);
  if (info.Token.empty()) {
    redirectInstall(r, w, "failed", "err.setup.no_token");
    return;
  }
  if (spec.Platform == "linux") {
    if (!spec.HostKey.empty() && !remoteinstall::CheckHostPin(spec.HostKey)) {
      redirectInstall(r, w, "failed", "err.setup.host_key_parse");
      return;
    }
    useKnownHostKey(r.Context(), spec);
  } else if (spec.Platform == "windows") {
    if (!info.AgentPort && !info.ViaWeb) {
      redirectInstall(r, w, "failed", "err.setup.windows_transport");
      return;
    }
  } else {
    redirectInstall(r, w, "failed", "err.setup.platform_choice");
    return;
  }
  const bool linux = spec.Platform == "linux";
  spec.Package = [this, info, linux](std::string_view platform) -> Result<remoteinstall::Package> {
    QV_ASSIGN_OR_RETURN(setupFile built, inputs_.BuildSetupPackage(base::Context::Background(), platform, info));
    if (linux) return remoteinstall::Package{.Data = *built.Bytes, .URL = "", .SHA256 = "", .CAFingerprint = ""};
    std::string digest = ossl::Hex(ossl::SHA256(*built.Bytes), ossl::HexCase::Lower);
    QV_ASSIGN_OR_RETURN(std::string token, inputs_.NewSetupLink(built.Bytes, built.File));
    return remoteinstall::Package{.Data = "",
                                  .URL = info.ServerURL + "/api/v1/agent-setup/" + token,
                                  .SHA256 = std::move(digest),
                                  .CAFingerprint = info.AgentPort ? info.Fingerprint : ""};
  };
  const bool pinned = !spec.HostKey.empty() || !spec.KnownHostKey.empty();
  auto job = installs_->Start(std::move(spec));
  recordAudit(r.Context(), "agent_install", job->Target, job->Platform);
  if (linux && !pinned && awaitsHostKey(r.Context(), now(), *job, kAwaitHostKey)) {
    redirectInstall(r, w, "confirm");
    return;
  }
  redirectInstall(r, w, "started");
}

void AgentInstall::handleAgentInstallHostKey(httpd::Request& r, httpd::Response& w) {
  if (!r.ParseForm()) {
    uiError(w, r, 400, "err.invalid_form");
    return;
  }
  const std::string id(r.PathValue("id"));
  const std::string fingerprint = trimmed(r, "fingerprint");
  std::string target;
  for (const auto& s : installs_->Jobs()) {
    if (s.ID == id) target = s.Target;
  }
  auto user = userFrom(r.Context());
  const std::string by = user ? user->Username : "";
  const bool confirm = r.PostFormValue("decision") == "confirm";
  auto decided = confirm ? installs_->Confirm(id, fingerprint, by) : installs_->Reject(id, by);
  if (!decided) {
    redirectInstall(r, w, decided.error().Is(remoteinstall::ErrOtherHostKey) ? "otherkey" : "gone");
    return;
  }
  recordAudit(r.Context(), confirm ? "agent_install_host_key" : "agent_install_rejected", target, fingerprint);
  redirectInstall(r, w, confirm ? "confirmed" : "rejected");
}

std::vector<views::InstallJob> AgentInstall::installJobs() const {
  std::vector<views::InstallJob> out;
  if (!installs_) return out;
  for (auto& s : installs_->Jobs()) {
    views::InstallJob j{.ID = std::move(s.ID),
                        .Platform = std::move(s.Platform),
                        .Target = std::move(s.Target),
                        .Started = s.Started,
                        .Finished = s.Finished,
                        .OK = s.OK,
                        .Lines = std::move(s.Lines),
                        .Log = std::move(s.Log),
                        .HostKeyType = "",
                        .HostKeyFingerprint = ""};
    if (s.HostKey) {
      j.HostKeyType = s.HostKey->Type;
      j.HostKeyFingerprint = s.HostKey->Fingerprint;
    }
    out.push_back(std::move(j));
  }
  return out;
}

std::pair<std::string, bool> AgentInstall::agentsFlash(const httpd::Request& r) const {
  const std::string code(r.Query().Get("install"));
  for (const auto& f : kInstallFlashes) {
    if (f.Code != code) continue;
    const base::Context ctx = uiContext(r);
    if (f.Code != "failed") return {views::T(ctx, f.Key), f.Error};
    std::string reason(r.Query().Get("reason"));
    if (reason.starts_with("err.setup.")) reason = views::T(ctx, reason);
    return {views::T(ctx, f.Key, reason), f.Error};
  }
  return {"", false};
}

}  // namespace quorvane::web
