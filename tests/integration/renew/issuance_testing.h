#pragma once

// A server's issuance in miniature for tests against real peers: one
// database, the repositories, the local CA issuer, the renewer and the
// scheduler running on a thread of its own.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/wait_testing.h"
#include "crypto/cipher.h"
#include "localca/issuer.h"
#include "scheduler/renew_testing.h"
#include "scheduler/renewer.h"
#include "scheduler/scheduler.h"
#include "store/account_repo.h"
#include "store/audit_repo.h"
#include "store/certificate_repo.h"
#include "store/dns_credential_repo.h"
#include "store/history_repo.h"
#include "store/local_ca_repo.h"
#include "store/store_testing.h"

namespace quorvane::renewtest {

class Issuance {
 public:
  explicit Issuance(store::DB& db, const base::Clock& clock)
      : clock_(clock),
        certs_(db, &cipher_, clock),
        history_(db, clock),
        audit_(db, clock),
        accounts_(db, clock),
        creds_(db, clock),
        cas_(db, clock),
        issuer_(&cas_, &cipher_, clock),
        renewer_(accounts_, certs_, cipher_) {
    renewer_.WithManagement(&creds_).WithLocalCA(&issuer_);
  }
  ~Issuance() { Stop(); }

  scheduler::Renewer& Renewer() { return renewer_; }
  const store::CertificateRepo& Certs() const { return certs_; }
  const store::HistoryRepo& History() const { return history_; }
  const store::AuditRepo& Audit() const { return audit_; }
  const store::AccountRepo& Accounts() const { return accounts_; }
  const store::LocalCARepo& CAs() const { return cas_; }
  const crypto::Cipher& Cipher() const { return cipher_; }
  scheduler::Scheduler* Scheduler() { return runner_.Get(); }

  // Starts the scheduler with the renewer as its renew function; later
  // calls only wake it.
  void RunOrWake() {
    if (runner_.Get()) {
      runner_.Get()->Wake();
      return;
    }
    runner_.Start(
        scheduler::Deps{.Certs = &certs_,
                        .History = &history_,
                        .Audit = &audit_,
                        .Logger = logging::New("error", "text", std::make_shared<logging::LineBuffer>()),
                        .Renew = [this](const base::Context& ctx,
                                        const store::Certificate& c) { return renewer_.Renew(ctx, c); },
                        .Notify = [this](const base::Context&, const scheduler::Notice& n) {
                          std::lock_guard lock(mu_);
                          notices_.push_back(n);
                          cv_.notify_all();
                        }},
        clock_);
  }

  void Stop() { runner_.Stop(); }

  // Waits for the next outcome notice of the certificate (issued, renewed
  // or the first renew_failed), up to a safety limit far beyond any order.
  std::optional<scheduler::Notice> WaitOutcome(const std::string& cert_id, std::size_t seen_before = 0) {
    std::unique_lock lock(mu_);
    std::optional<scheduler::Notice> found;
    auto ready = [&] {
      std::size_t n = 0;
      for (const auto& notice : notices_) {
        if (notice.CertID != cert_id || notice.Trigger == scheduler::kTriggerExpiring || notice.Resolved) continue;
        if (n++ == seen_before) {
          found = notice;
          return true;
        }
      }
      return false;
    };
    cv_.wait_for(lock, std::chrono::minutes(3), ready);
    return found;
  }

  // The row as the scheduler left it, once its renewal task has ended.
  store::Certificate Settled(const std::string& cert_id) {
    EXPECT_TRUE(base::testing::Eventually(
        [&] { return !runner_.Get() || !runner_.Get()->RenewingSince(cert_id); },
        "the renewal task of certificate " + cert_id + " has ended"));
    return certs_.Get(base::Context::Background(), cert_id).value();
  }

 private:
  const base::Clock& clock_;
  crypto::Cipher cipher_ = store::testing::TestCipher();
  store::CertificateRepo certs_;
  store::HistoryRepo history_;
  store::AuditRepo audit_;
  store::AccountRepo accounts_;
  store::DNSCredentialRepo creds_;
  store::LocalCARepo cas_;
  localca::Issuer issuer_;
  scheduler::Renewer renewer_;

  scheduler::testing::SchedulerThread runner_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<scheduler::Notice> notices_;
};

}  // namespace quorvane::renewtest
