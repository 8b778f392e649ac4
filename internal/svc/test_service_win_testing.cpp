// A small service for the Win32 service tests:
//   quorvane_svc_test_service NAME FOLDER
// runs as service NAME; its start writes FOLDER\started, its stop FOLDER\stopped.
#include <filesystem>
#include <windows.h>
#include <shellapi.h>

#include "base/file.h"
#include "svc/win_system.h"

namespace {

class markerProgram final : public quorvane::svc::Program {
 public:
  explicit markerProgram(std::filesystem::path dir) : dir_(std::move(dir)) {}
  quorvane::Result<void> Start() override {
    return quorvane::base::WriteFileAtomic(dir_ / "started", "started", quorvane::base::FileMode::Public);
  }
  quorvane::Result<void> Stop() override {
    return quorvane::base::WriteFileAtomic(dir_ / "stopped", "stopped", quorvane::base::FileMode::Public);
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 3) return 2;
  markerProgram program{std::filesystem::path(argv[2])};
  auto sys = quorvane::svc::NewWin32System();
  auto ran = sys->Dispatch(quorvane::base::Context::Background(), std::filesystem::path(argv[1]).string(), program);
  return ran ? 0 : 1;
}
