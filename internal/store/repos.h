#pragma once

// Every repository over one database, built together once: what the server
// program, the test servers and the benchmarks hand the web layer.

#include "base/clock.h"
#include "store/account_repo.h"
#include "store/agent_repo.h"
#include "store/audit_repo.h"
#include "store/certificate_repo.h"
#include "store/channel_repo.h"
#include "store/deployment_task_repo.h"
#include "store/dns_credential_repo.h"
#include "store/history_repo.h"
#include "store/local_ca_repo.h"
#include "store/project_repo.h"
#include "store/rule_repo.h"
#include "store/scan_repo.h"
#include "store/sealer.h"
#include "store/session_repo.h"
#include "store/settings_repo.h"

namespace quorvane::store {

class DB;

// The repositories borrow db, sealer and clock, which must outlive them.
// sealer seals the certificates' keys and the tasks' secrets; null leaves
// them as the repositories do without one.
struct Repos {
  explicit Repos(DB& db, const Sealer* sealer = nullptr, const base::Clock& clock = base::RealClock::Get());
  Repos(const Repos&) = delete;
  Repos& operator=(const Repos&) = delete;

  // Seals with sealer from now on: for a cipher read from the settings
  // after the bundle was built.
  Repos& WithSealer(const Sealer* sealer);

  DB& db;
  CertificateRepo certs;
  SessionRepo sessions;
  HistoryRepo history;
  AuditRepo audit;
  DNSCredentialRepo dnsCreds;
  ProjectRepo projects;
  ChannelRepo channels;
  RuleRepo rules;
  AccountRepo accounts;
  DeploymentTaskRepo tasks;
  AgentRepo agents;
  ScanRepo scans;
  SettingsRepo settings;
  LocalCARepo localCAs;
};

}  // namespace quorvane::store
