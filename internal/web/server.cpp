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
    : deployers_(std::make_unique<deploy::Registry>()), admin_(absentAdminServices()) {
  deps_.events = std::make_shared<eventHub>();
}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(ServerOptions options) {
  std::unique_ptr<Server> s(new Server());
  s->deps_.logger = options.logger ? std::move(options.logger) : logging::New("info", "text");
  s->deployers_ = std::make_unique<deploy::Registry>(deploy::DefaultRegistry());
  s->deps_.certs = options.certs;
  s->deps_.sessions = options.sessions;
  s->deps_.history = options.history;
  s->deps_.audit = options.audit;
  s->deps_.dnsCreds = options.dnsCreds;
  s->deps_.projects = options.projects;
  s->deps_.channels = options.channels;
  s->deps_.rules = options.rules;
  s->deps_.accounts = options.accounts;
  s->deps_.tasks = options.tasks;
  s->deps_.agents = options.agents;
  s->deps_.scans = options.scans;
  s->deps_.settings = options.settings;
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
  s->deps_.clock = &base::RealClock::Get();
  s->startedAt_ = s->deps_.clock->Now();
  s->static_ = staticHandler();
  s->passwordSlots_ = passwordSlotPool::Make(4);
  s->throttle_ = std::make_unique<throttle>(*s->deps_.clock);
  s->verifyPassword_ = [](std::string_view hash, const base::Secret& password) {
    return crypto::VerifyPassword(hash, password);
  };
  s->installs_ = std::make_unique<remoteinstall::Runner>(
      [events = s->deps_.events] {
        if (events) events->publish("agents");
      },
      *s->deps_.clock);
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

const base::Clock& Server::now() const { return deps_.clock != nullptr ? *deps_.clock : base::RealClock::Get(); }

}  // namespace quorvane::web
