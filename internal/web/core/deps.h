#pragma once

// What every area of the web layer works with: the repositories over the one
// database, the logger, the clock, the live events of open pages and the
// local administrator's account.

#include <memory>
#include <string>

namespace quorvane {
namespace base {
class Clock;
}
namespace logging {
class Logger;
}
namespace scheduler {
class Waker;
}
namespace selfupdate {
class Updates;
}
namespace store {
class DB;
class Tx;
class CertificateRepo;
class SessionRepo;
class HistoryRepo;
class AuditRepo;
struct AuditEntry;
class DNSCredentialRepo;
class ProjectRepo;
class ChannelRepo;
class RuleRepo;
class AccountRepo;
class DeploymentTaskRepo;
class AgentRepo;
class ScanRepo;
class SettingsRepo;
}  // namespace store
}  // namespace quorvane

namespace quorvane::web {

class eventHub;

namespace core {

struct Account;

// The database and its repositories, as the server program hands them to
// the web server and every area borrows them; a null one means that store
// is absent.
struct Stores {
  // The database under the repositories: an action that writes several of
  // them in one transaction, and dashboard requests that overlap between two
  // of its writes share one read.
  store::DB* db = nullptr;
  store::CertificateRepo* certs = nullptr;
  store::SessionRepo* sessions = nullptr;
  store::HistoryRepo* history = nullptr;
  store::AuditRepo* audit = nullptr;
  store::DNSCredentialRepo* dnsCreds = nullptr;
  store::ProjectRepo* projects = nullptr;
  store::ChannelRepo* channels = nullptr;
  store::RuleRepo* rules = nullptr;
  store::AccountRepo* accounts = nullptr;
  store::DeploymentTaskRepo* tasks = nullptr;
  store::AgentRepo* agents = nullptr;
  store::ScanRepo* scans = nullptr;
  store::SettingsRepo* settings = nullptr;
};

// Filled once when the server is built and only read afterwards.
struct Deps : Stores {
  std::shared_ptr<const logging::Logger> logger;
  // Null: the real clock.
  const base::Clock* clock = nullptr;
  std::shared_ptr<eventHub> events;
  // The local administrator; never null once the server is built.
  std::shared_ptr<Account> account;
  // Wakes the renewal check; its status is in every page's header. Absent: none.
  scheduler::Waker* scheduler = nullptr;
  // The self-update manager behind the update panel and the next-major
  // banner. Absent: self-update reads as switched off.
  selfupdate::Updates* updates = nullptr;
  // This server's version, as the page frames show it.
  std::string version;
};

}  // namespace core
}  // namespace quorvane::web
