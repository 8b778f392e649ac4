#include "web/server.h"

#include <mutex>
#include <shared_mutex>

#include "crypto/password.h"
#include "deploy/deployer.h"
#include "logging/logging.h"
#include "remoteinstall/remoteinstall.h"
#include "web/core/admin_services.h"
#include "web/agentapi/agentsetup_internal.h"
#include "web/agents/enroll_internal.h"
#include "web/agents/found_cache_internal.h"
#include "web/certs/dashboard_internal.h"
#include "web/core/password_slots.h"
#include "web/core/throttle.h"
#include "web/core/core.h"

namespace quorvane::web {

Server::Server()
    : deployers_(std::make_unique<deploy::Registry>()),
      events_(std::make_shared<eventHub>()),
      admin_(absentAdminServices()) {}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(ServerOptions options) {
  std::unique_ptr<Server> s(new Server());
  s->logger_ = options.logger ? std::move(options.logger) : logging::New("info", "text");
  s->deployers_ = std::make_unique<deploy::Registry>(deploy::DefaultRegistry());
  s->certs_ = options.certs;
  s->sessions_ = options.sessions;
  s->history_ = options.history;
  s->audit_ = options.audit;
  s->dnsCreds_ = options.dnsCreds;
  s->projects_ = options.projects;
  s->channels_ = options.channels;
  s->rules_ = options.rules;
  s->accounts_ = options.accounts;
  s->tasks_ = options.tasks;
  s->agents_ = options.agents;
  s->scans_ = options.scans;
  s->settings_ = options.settings;
  s->dashboardReads_ = std::make_unique<sharedRead<dashboardRead>>(options.db);
  s->cipher_ = options.cipher;
  s->localCA_ = options.localCA;
  s->crl_ = options.crl;
  s->ldap_ = std::move(options.ldap);
  s->notifier_ = options.notifier;
  s->token_ = std::move(options.token);
  s->enrollToken_ = std::move(options.enrollToken);
  s->scheduler_ = options.scheduler;
  s->renewals_ = options.renewals;
  s->dns_ = options.dns;
  s->challenges_ = options.challenges;
  s->agentCA_ = options.agentCA;
  s->updates_ = options.updates;
  s->resolver_ = options.resolver;
  s->webNames_ = newSystemWebNameVerifier();
  s->programs_ = std::make_shared<programCopies>();
  s->reports_ = std::make_shared<reportCache>();
  s->managedView_ = std::make_shared<managedCache>();
  s->foundViews_ = std::make_shared<foundViewCache>();
  s->program_ = std::move(options.program);
  s->version_ = std::move(options.version);
  s->settingsInfo_.DataDir = std::move(options.DataDir);
  s->settingsInfo_.RenewInterval = std::move(options.RenewInterval);
  s->tlsCertFile_ = std::move(options.tlsCertFile);
  s->tlsKeyFile_ = std::move(options.tlsKeyFile);
  s->agentListenAddr_ = std::move(options.agentListenAddr);
  s->httpAddr_ = std::move(options.httpAddr);
  s->auth_ = std::move(options.auth);
  s->config_ = std::move(options.config);
  s->clock_ = &base::RealClock::Get();
  s->startedAt_ = s->clock_->Now();
  s->static_ = staticHandler();
  s->passwordSlots_ = passwordSlotPool::Make(4);
  s->throttle_ = std::make_unique<throttle>(*s->clock_);
  s->verifyPassword_ = [](std::string_view hash, const base::Secret& password) {
    return crypto::VerifyPassword(hash, password);
  };
  s->installs_ = std::make_unique<remoteinstall::Runner>(
      [events = s->events_] {
        if (events) events->publish("agents");
      },
      *s->clock_);
  return s;
}

bool Server::SetupPending() const {
  std::shared_lock lock(adminMu_);
  return auth_.SetupPending;
}

bool Server::LegacyDefaultPassword() const {
  std::shared_lock lock(adminMu_);
  return auth_.LegacyDefaultPassword && !auth_.LocalAdminHash.empty();
}

deploy::Registry& Server::Deployers() { return *deployers_; }

const base::Clock& Server::now() const { return clock_ != nullptr ? *clock_ : base::RealClock::Get(); }

}  // namespace quorvane::web
