#pragma once

// A scriptable System for the sequence's tests: the inventory it reports,
// failures per operation and per call, and a log of every call.

#include <map>
#include <string>
#include <vector>

#include "winsetup/sequence.h"

namespace quorvane::winsetup::testing {

enum class Op {
  ApplyExtras,
  ApplyService,
  CheckPorts,
  ClearPending,
  CloseConsoles,
  DeleteAtReboot,
  Inventory,
  PrepareDir,
  Protect,
  RevertService,
  SecureFile,
  StartService,
  StopService,
};

// "StartService" and so on.
std::string_view OpName(Op op);

class FakeSystem final : public System {
 public:
  // What Inventory reports.
  winsetup::Inventory Inv;
  // CloseConsoles finds console instances (and calls its notification).
  bool ConsolesFound = false;

  // Makes the n-th call (1-based) of op fail with err; n = 0: every call.
  void Fail(Op op, Error err, int n = 0);
  // How often op was called.
  int Count(Op op) const;
  // Every call in order, as "Op argument" ("SecureFile /tmp/x/quorvane-server.exe.new").
  const std::vector<std::string>& Calls() const { return calls_; }
  // The names of the calls only, in order.
  std::vector<std::string> OpsCalled() const;

  quorvane::Result<void> ApplyExtras(std::string_view dir, std::string_view config, std::string_view version,
                                     std::uint64_t size) override;
  quorvane::Result<void> ApplyService(std::string_view exe, std::string_view config) override;
  quorvane::Result<void> CheckPorts(std::string_view config) override;
  quorvane::Result<void> ClearPending(std::string_view dir) override;
  quorvane::Result<void> CloseConsoles(const base::Context& ctx, std::string_view dir,
                                       const std::function<void()>& found) override;
  quorvane::Result<void> DeleteAtReboot(std::string_view path) override;
  quorvane::Result<winsetup::Inventory> Inventory(const base::Context& ctx) override;
  // Creates the folder on the disk, as the machine does.
  quorvane::Result<void> PrepareDir(std::string_view dir) override;
  void Protect(const Layout& layout) override;
  quorvane::Result<void> RevertService(const winsetup::Inventory& inv) override;
  quorvane::Result<void> SecureFile(std::string_view path) override;
  quorvane::Result<void> StartService(const base::Context& ctx) override;
  quorvane::Result<void> StopService(const base::Context& ctx) override;

  // The last ApplyExtras arguments.
  std::string ExtrasVersion;
  std::uint64_t ExtrasSize = 0;

 private:
  quorvane::Result<void> call(Op op, std::string arg);

  std::map<Op, int> counts_;
  std::map<std::pair<Op, int>, Error> failures_;
  std::vector<std::string> calls_;
};

}  // namespace quorvane::winsetup::testing
