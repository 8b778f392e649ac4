#include "scheduler/renew_testing.h"

#include <openssl/x509.h>

#include "localca/certs.h"
#include "localca/keys.h"

namespace quorvane::scheduler::testing {

Result<StoredCAs> StoredIssuingCA(const base::Context& ctx, const store::LocalCARepo& cas,
                                  const store::Sealer& cipher, const base::Clock& clock) {
  auto store_ca = [&](const localca::Issued& issued, store::LocalCA ca) -> Result<store::LocalCA> {
    QV_ASSIGN_OR_RETURN(ca.KeyEnc, cipher.Encrypt(issued.KeyPEM.View()));
    ca.CertificatePEM = issued.CertPEM;
    ca.KeyType = localca::KeyTypeOf(*X509_get0_pubkey(issued.Cert.get()));
    ca.NotAfter = ossl::NotAfter(*issued.Cert);
    QV_RETURN_IF_ERROR(cas.Create(ctx, ca));
    return ca;
  };
  QV_ASSIGN_OR_RETURN(localca::Issued root, localca::NewRoot(clock, {.Name = "Renewal Test Root", .Years = 10}));
  QV_ASSIGN_OR_RETURN(ossl::PKeyPtr root_key, localca::ParseKey(root.KeyPEM.View()));
  QV_ASSIGN_OR_RETURN(localca::Issued inter,
                      localca::NewIntermediate(clock, *root.Cert, *root_key,
                                               {.Name = "Renewal Test Issuing", .Purpose = "tls", .Years = 5}));
  StoredCAs out;
  QV_ASSIGN_OR_RETURN(out.Root, store_ca(root, {.Name = "Renewal Test Root", .Purpose = "any"}));
  QV_ASSIGN_OR_RETURN(out.Issuing, store_ca(inter, {.Name = "Renewal Test Issuing", .ParentID = out.Root.ID,
                                                    .Purpose = "tls", .ChainPEM = out.Root.CertificatePEM}));
  return out;
}

Scheduler& SchedulerThread::Start(Deps deps, const base::Clock& clock, std::function<void()> after_pass) {
  Stop();
  sched_ = std::make_unique<Scheduler>(std::move(deps), clock);
  if (after_pass) sched_->SetPassHookForTest(std::move(after_pass));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = std::move(cancel);
  thread_ = std::thread([s = sched_.get(), run_ctx = ctx] { s->Run(run_ctx); });
  return *sched_;
}

void SchedulerThread::Stop() {
  if (!thread_.joinable()) return;
  cancel_();
  thread_.join();
}

}  // namespace quorvane::scheduler::testing
