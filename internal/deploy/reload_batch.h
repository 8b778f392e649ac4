#pragma once

// Deferred reloads: tasks of one agent run that end with the same reload
// record it here instead of running it, and the run performs it once.

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace quorvane::deploy {

// One deferred reload: the target name of the task that added it first, its
// shell (may be empty), its command and the tasks waiting for it.
struct batchedReload {
  std::string name;
  std::string shell;
  std::string command;
  std::vector<std::string> tasks;
};

// The deferred reloads of one run of tasks. add is safe from any number of
// threads at once. Neither copyable nor movable: tasks hold its address.
class ReloadBatch {
 public:
  using RunnerFunc =
      std::function<quorvane::Result<void>(const base::Context& ctx, std::string_view shell, std::string_view command)>;

  ReloadBatch() = default;
  ReloadBatch(const ReloadBatch&) = delete;
  ReloadBatch& operator=(const ReloadBatch&) = delete;

  // Runs a deferred reload when set; without it the batch's owner runs each
  // reload through the standard reload step. Set before tasks run.
  RunnerFunc Runner;

  // Records that task waits for command in shell. A command already
  // recorded with the same shell gains the task; name counts only for the
  // first task.
  void add(std::string_view task, std::string_view name, std::string_view shell, std::string_view command);

  // ctx carrying this batch for task, so that its deployment may defer its
  // reload here.
  base::Context ForTask(const base::Context& ctx, std::string_view task);
  // Whether task deferred a reload.
  bool Waits(std::string_view task) const;
  // The number of distinct deferred reloads.
  std::size_t Reloads() const;
  // Runs the deferred reloads one after another in the order first added,
  // without holding the lock; returns each task of a failed reload with its
  // error.
  std::map<std::string, quorvane::Error> Run(const base::Context& ctx) const;

 private:
  friend std::vector<batchedReload> batchOrder(const ReloadBatch& batch);

  mutable base::Mutex mu_;
  std::vector<batchedReload> order_ QV_GUARDED_BY(mu_);
  // shell + NUL + command to its index in order_.
  std::map<std::string, std::size_t, std::less<>> by_key_ QV_GUARDED_BY(mu_);
  std::set<std::string, std::less<>> waiting_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::deploy
