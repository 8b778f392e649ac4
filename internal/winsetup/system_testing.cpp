#include "winsetup/system_testing.h"

#include <array>
#include <filesystem>

namespace quorvane::winsetup::testing {

namespace {

constexpr std::array kOpNames{
    std::pair{Op::ApplyExtras, "ApplyExtras"},     std::pair{Op::ApplyService, "ApplyService"},
    std::pair{Op::CheckPorts, "CheckPorts"},       std::pair{Op::ClearPending, "ClearPending"},
    std::pair{Op::CloseConsoles, "CloseConsoles"}, std::pair{Op::DeleteAtReboot, "DeleteAtReboot"},
    std::pair{Op::Inventory, "Inventory"},         std::pair{Op::PrepareDir, "PrepareDir"},
    std::pair{Op::Protect, "Protect"},             std::pair{Op::RevertService, "RevertService"},
    std::pair{Op::SecureFile, "SecureFile"},       std::pair{Op::StartService, "StartService"},
    std::pair{Op::StopService, "StopService"},
};

}  // namespace

std::string_view OpName(Op op) {
  for (const auto& [o, name] : kOpNames) {
    if (o == op) return name;
  }
  return "?";
}

void FakeSystem::Fail(Op op, Error err, int n) { failures_.insert_or_assign({op, n}, std::move(err)); }

int FakeSystem::Count(Op op) const {
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> FakeSystem::OpsCalled() const {
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.substr(0, c.find(' ')));
  return out;
}

quorvane::Result<void> FakeSystem::call(Op op, std::string arg) {
  const int n = ++counts_[op];
  calls_.push_back(std::string(OpName(op)) + (arg.empty() ? "" : " " + arg));
  if (auto it = failures_.find({op, n}); it != failures_.end()) return it->second;
  if (auto it = failures_.find({op, 0}); it != failures_.end()) return it->second;
  return Ok();
}

quorvane::Result<void> FakeSystem::ApplyExtras(std::string_view dir, std::string_view, std::string_view version,
                                               std::uint64_t size) {
  ExtrasVersion = std::string(version);
  ExtrasSize = size;
  return call(Op::ApplyExtras, std::string(dir));
}
quorvane::Result<void> FakeSystem::ApplyService(std::string_view exe, std::string_view) {
  return call(Op::ApplyService, std::string(exe));
}
quorvane::Result<void> FakeSystem::CheckPorts(std::string_view config) { return call(Op::CheckPorts, std::string(config)); }
quorvane::Result<void> FakeSystem::ClearPending(std::string_view dir) { return call(Op::ClearPending, std::string(dir)); }
quorvane::Result<void> FakeSystem::CloseConsoles(const base::Context&, std::string_view dir,
                                                 const std::function<void()>& found) {
  if (ConsolesFound) found();
  return call(Op::CloseConsoles, std::string(dir));
}
quorvane::Result<void> FakeSystem::DeleteAtReboot(std::string_view path) {
  return call(Op::DeleteAtReboot, std::string(path));
}
quorvane::Result<winsetup::Inventory> FakeSystem::Inventory(const base::Context&) {
  QV_RETURN_IF_ERROR(call(Op::Inventory, ""));
  return Inv;
}
quorvane::Result<void> FakeSystem::PrepareDir(std::string_view dir) {
  QV_RETURN_IF_ERROR(call(Op::PrepareDir, std::string(dir)));
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir), ec);
  if (ec) return Error("create " + std::string(dir) + ": " + ec.message());
  return Ok();
}
void FakeSystem::Protect(const Layout& layout) { (void)call(Op::Protect, layout.Exe); }
quorvane::Result<void> FakeSystem::RevertService(const winsetup::Inventory&) { return call(Op::RevertService, ""); }
quorvane::Result<void> FakeSystem::SecureFile(std::string_view path) { return call(Op::SecureFile, std::string(path)); }
quorvane::Result<void> FakeSystem::StartService(const base::Context&) { return call(Op::StartService, ""); }
quorvane::Result<void> FakeSystem::StopService(const base::Context&) { return call(Op::StopService, ""); }

}  // namespace quorvane::winsetup::testing
