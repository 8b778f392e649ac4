#pragma once

// What the server program hands the web server: the stores, services and
// settings it works with.

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/secret.h"
#include "netscan/netscan.h"
#include "web/admin/server_settings.h"
#include "web/core/account.h"
#include "web/core/deps.h"

namespace quorvane {
namespace logging {
class Logger;
}
namespace store {
// The repositories are declared in web/core/deps.h.
class DB;
class LocalCARepo;
struct Repos;
}  // namespace store
namespace crypto {
class Cipher;
}
namespace localca {
class Issuer;
}
namespace crlserver {
class Service;
}
namespace auth {
class LDAP;
}
namespace notify {
class Dispatcher;
}
namespace scheduler {
class Waker;
class RenewalWatcher;
}
namespace agentchallenge {
class Broker;
}
namespace agentca {
class CA;
}
namespace selfupdate {
class Updates;
}
}  // namespace quorvane

namespace quorvane::web {

// What the server program hands NewServer. Pointers are borrowed and must
// outlive the server; a null one means the service is absent.
struct ServerOptions : core::Stores {
  crypto::Cipher* cipher = nullptr;
  localca::Issuer* localCA = nullptr;
  // The repository of the local CAs; with localCA it switches the local CA pages on.
  store::LocalCARepo* localCAs = nullptr;
  crlserver::Service* crl = nullptr;
  std::shared_ptr<auth::LDAP> ldap;
  notify::Dispatcher* notifier = nullptr;
  std::shared_ptr<const logging::Logger> logger;
  base::Secret token;
  base::Secret enrollToken;
  scheduler::Waker* scheduler = nullptr;
  // Holds agents' tasks back while their certificates renew; absent: no hold.
  scheduler::RenewalWatcher* renewals = nullptr;
  DNSConfig* dns = nullptr;
  agentchallenge::Broker* challenges = nullptr;
  agentca::CA* agentCA = nullptr;
  selfupdate::Updates* updates = nullptr;
  // Answers the name lookups of the enrolment facts and the agent names;
  // absent: the system's, each bounded in time.
  const netscan::Resolver* resolver = nullptr;
  std::string program = "quorvane-server";
  std::string version;
  std::string DataDir;
  std::string RenewInterval;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::string agentListenAddr;
  std::string httpAddr;
  AuthConfig auth;
  std::optional<ConfigDeps> config;
  // Where problem reports go; empty: a send fails as not reachable and
  // nothing leaves the machine.
  std::string problemEndpoint;
  // The longest a report's send may hold its request.
  base::Duration problemDeadline = std::chrono::seconds(25);

  // Points every repository field and db at the bundle's; the bundle must
  // outlive the server.
  void UseRepos(store::Repos& repos);
};

}  // namespace quorvane::web
