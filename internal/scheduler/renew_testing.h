#pragma once

// Helpers the renewal tests and benchmarks share. Header only; not part of
// the program.

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "localca/certs.h"
#include "localca/keys.h"
#include "scheduler/scheduler.h"
#include "store/local_ca_repo.h"
#include "store/sealer.h"

namespace quorvane::scheduler::testing {

// A root of the local CA and the intermediate below it that issues leaves.
struct StoredCAs {
  store::LocalCA Root;
  store::LocalCA Issuing;
};

// Creates both CAs and stores them with their sealed keys.
inline Result<StoredCAs> StoredIssuingCA(const base::Context& ctx, const store::LocalCARepo& cas,
                                         const store::Sealer& cipher, const base::Clock& clock) {
  auto store_ca = [&](const localca::Issued& issued, store::LocalCA ca) -> Result<store::LocalCA> {
    QV_ASSIGN_OR_RETURN(ca.KeyEnc, cipher.Encrypt(issued.KeyPEM.View()));
    ca.CertificatePEM = issued.CertPEM;
    ca.KeyType = localca::KeyTypeOf(*X509_get0_pubkey(issued.Cert.get()));
    ca.NotAfter = localca::NotAfter(*issued.Cert);
    QV_RETURN_IF_ERROR(cas.Create(ctx, ca));
    return ca;
  };
  QV_ASSIGN_OR_RETURN(localca::Issued root, localca::NewRoot(clock, {.Name = "Renewal Test Root", .Years = 10}));
  QV_ASSIGN_OR_RETURN(localca::PKeyPtr root_key, localca::ParseKey(root.KeyPEM.View()));
  QV_ASSIGN_OR_RETURN(localca::Issued inter,
                      localca::NewIntermediate(clock, *root.Cert, *root_key,
                                               {.Name = "Renewal Test Issuing", .Purpose = "tls", .Years = 5}));
  StoredCAs out;
  QV_ASSIGN_OR_RETURN(out.Root, store_ca(root, {.Name = "Renewal Test Root", .Purpose = "any"}));
  QV_ASSIGN_OR_RETURN(out.Issuing, store_ca(inter, {.Name = "Renewal Test Issuing", .ParentID = out.Root.ID,
                                                    .Purpose = "tls", .ChainPEM = out.Root.CertificatePEM}));
  return out;
}

// Runs a scheduler on a thread of its own until Stop or destruction; the
// scheduler stays readable after it stopped.
class SchedulerThread {
 public:
  SchedulerThread() = default;
  SchedulerThread(const SchedulerThread&) = delete;
  SchedulerThread& operator=(const SchedulerThread&) = delete;
  ~SchedulerThread() { Stop(); }

  // Stops the one running before, if any.
  Scheduler& Start(Deps deps, const base::Clock& clock) {
    Stop();
    sched_ = std::make_unique<Scheduler>(std::move(deps), clock);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = std::move(cancel);
    thread_ = std::thread([s = sched_.get(), run_ctx = ctx] { s->Run(run_ctx); });
    return *sched_;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }

  Scheduler* Get() const { return sched_.get(); }

 private:
  std::unique_ptr<Scheduler> sched_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace quorvane::scheduler::testing
