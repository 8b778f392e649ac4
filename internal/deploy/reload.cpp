#include <chrono>

#include "deploy/deploy_internal.h"
#include "deploy/reload_batch.h"
#include "deploy/shell.h"
#include "i18n/message.h"

namespace quorvane::deploy {

const char batchKey = 0;

namespace {
constexpr auto kReloadLimit = std::chrono::seconds(60);
}  // namespace

quorvane::Result<void> runReload(const base::Context& ctx, std::string_view name, const Options& options,
                                 std::string_view command, std::string_view domain) {
  // A refused name is the task's own fault, not the reload's: it is returned as it is.
  QV_RETURN_IF_ERROR(checkCommandName(domain));
  auto [limited, cancel] = base::WithTimeout(ctx, kReloadLimit);
  ShellResult run = runShell(limited, textValue(options, "shell"), SafeReload(command),
                             {"QUORVANE_DOMAIN=" + std::string(domain)});
  cancel();
  if (run.Failure) return i18n::Wrap(*run.Failure, "err.deploy.reload_failed", name, run.Output);
  return Ok();
}

quorvane::Result<bool> reloadOrDefer(const base::Context& ctx, std::string_view name, const Options& options,
                                     std::string_view command, std::string_view domain) {
  const std::string safe = SafeReload(command);
  const batchTask* bt = ctx.Value<batchTask>(&batchKey);
  if (bt == nullptr || bt->batch == nullptr || !batchable(safe)) {
    QV_RETURN_IF_ERROR(runReload(ctx, name, options, safe, domain));
    return false;
  }
  bt->batch->add(bt->task, name, textValue(options, "shell"), safe);
  return true;
}

void ReloadBatch::add(std::string_view task, std::string_view name, std::string_view shell,
                      std::string_view command) {
  std::string key = std::string(shell) + '\0' + std::string(command);
  base::MutexLock lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) {
    order_.push_back(batchedReload{.name = std::string(name), .shell = std::string(shell),
                                   .command = std::string(command), .tasks = {}});
    it = by_key_.emplace(std::move(key), order_.size() - 1).first;
  }
  order_[it->second].tasks.emplace_back(task);
  waiting_.emplace(task);
}

std::vector<batchedReload> batchOrder(const ReloadBatch& batch) {
  base::MutexLock lock(batch.mu_);
  return batch.order_;
}

base::Context withBatchTask(const base::Context& ctx, ReloadBatch& batch, std::string_view task) {
  return base::WithValue(ctx, &batchKey, batchTask{.batch = &batch, .task = std::string(task)});
}

base::Context ReloadBatch::ForTask(const base::Context& ctx, std::string_view task) {
  return withBatchTask(ctx, *this, task);
}

bool ReloadBatch::Waits(std::string_view task) const {
  base::MutexLock lock(mu_);
  return waiting_.contains(task);
}

std::size_t ReloadBatch::Reloads() const {
  base::MutexLock lock(mu_);
  return order_.size();
}

std::map<std::string, quorvane::Error> ReloadBatch::Run(const base::Context& ctx) const {
  std::map<std::string, quorvane::Error> failed;
  for (const batchedReload& r : batchOrder(*this)) {
    Options options = Options::object();
    if (!r.shell.empty()) options["shell"] = r.shell;
    quorvane::Result<void> done =
        Runner ? Runner(ctx, r.shell, r.command) : runReload(ctx, r.name, options, r.command, "");
    if (done) continue;
    for (const auto& task : r.tasks) failed.insert_or_assign(task, done.error());
  }
  return failed;
}

}  // namespace quorvane::deploy
