#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/random.h"
#include "base/strings.h"
#include "base/wake.h"
#include "i18n/message.h"
#include "ossl/ossl.h"
#include "remoteinstall/linux_internal.h"
#include "remoteinstall/remoteinstall.h"
#include "remoteinstall/windows_internal.h"

namespace quorvane::remoteinstall {
namespace {

constexpr std::chrono::seconds kWindowsLimit{600};

std::string NewJobID() {
  auto bytes = base::RandomBytes(8);
  QV_CHECK(bytes.has_value(), "the system's random source does not fail");
  return ossl::Hex(*bytes, ossl::HexCase::Lower);
}

// A host only ever reaches the connection code as an address: blanks,
// control characters or a leading dash mean a mistyped or crafted field.
bool PlainHost(std::string_view host) {
  if (host.empty() || host.front() == '-') return false;
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return false;
  }
  return true;
}

}  // namespace

int EffectivePort(const Spec& spec) {
  if (spec.Port >= 1) return spec.Port;
  if (spec.Platform == "windows") return spec.HTTPS ? 5986 : 5985;
  return 22;
}

Runner::Runner(std::function<void()> notify, const base::Clock& clock)
    : notify_(std::move(notify)), clock_(clock), own_(std::make_unique<base::TaskGroup>()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancelOwn_ = cancel;
}

Runner::~Runner() {
  cancelOwn_();
  own_->Wait();
}

void Runner::Bind(const base::Context& ctx, base::TaskGroup& tasks) {
  base::MutexLock lock(mu_);
  ctx_ = ctx;
  tasks_ = &tasks;
}

std::shared_ptr<Job> Runner::Start(Spec spec) {
  std::string target = fmt::format("{}@{}:{}", spec.User, spec.Host, EffectivePort(spec));
  auto job = std::make_shared<Job>(NewJobID(), spec.Platform, std::move(target), clock_.Now(), notify_, clock_);
  base::Context ctx = base::Context::Background();
  base::TaskGroup* group = nullptr;
  {
    base::MutexLock lock(mu_);
    jobs_.insert(jobs_.begin(), job);
    if (jobs_.size() > kKeep) jobs_.resize(kKeep);
    ctx = ctx_;
    group = tasks_ != nullptr ? tasks_ : own_.get();
  }
  // The request with its password and key lives in this task only and goes
  // (wiped) as soon as the installation returns.
  auto held = std::make_shared<Spec>(std::move(spec));
  group->Go([this, job, held, ctx]() mutable {
    Result<void> outcome = run(ctx, *job, *held);
    held.reset();
    job->finish(outcome ? std::nullopt : std::optional<Error>(std::move(outcome).error()));
    if (notify_) notify_();
  });
  return job;
}

Result<void> Runner::run(const base::Context& ctx, Job& job, const Spec& spec) {
  if ((job.Platform == "linux" || job.Platform == "windows") && !PlainHost(spec.Host)) {
    return Error("invalid host " + base::Quote(spec.Host));
  }
  if (job.Platform == "linux") return installLinux(ctx, job, spec);
  if (job.Platform == "windows") {
    auto [wctx, cancel] = base::WithTimeout(ctx, kWindowsLimit);
    return installWindows(wctx, job, spec);
  }
  return i18n::E("err.setup.platform", job.Platform);
}

std::vector<Snapshot> Runner::Jobs() const {
  base::MutexLock lock(mu_);
  std::vector<Snapshot> out;
  out.reserve(jobs_.size());
  for (const auto& job : jobs_) out.push_back(job->Snapshot());
  return out;
}

Result<void> Runner::decide(std::string_view id, bool confirm, std::string_view fingerprint, std::string_view by) {
  std::shared_ptr<Job> job;
  {
    base::MutexLock lock(mu_);
    for (const auto& j : jobs_) {
      if (j->ID == id) job = j;
    }
  }
  if (!job) return Error(ErrNotWaiting);
  return job->decide(confirm, fingerprint, by);
}

Result<void> Runner::Confirm(std::string_view id, std::string_view fingerprint, std::string_view by) {
  return decide(id, true, fingerprint, by);
}

Result<void> Runner::Reject(std::string_view id, std::string_view by) { return decide(id, false, "", by); }

}  // namespace quorvane::remoteinstall
