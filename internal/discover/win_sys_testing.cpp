#include "discover/win_sys_testing.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/wintext.h"
#include "deploy/cert_store.h"
#include "discover/host_fs.h"
#include "ossl/ossl.h"
#include "winreg/winreg.h"

namespace quorvane::discover::testing {
namespace {

constexpr std::string_view kMachineKey = "HKEY_LOCAL_MACHINE";

// The machine's registry seen from below one key: the fixture's
// HKEY_LOCAL_MACHINE\X is read at HKEY_LOCAL_MACHINE\<below>\X.
class belowKeyRegistry final : public winreg::Registry {
 public:
  belowKeyRegistry(std::unique_ptr<winreg::Registry> real, std::string below)
      : real_(std::move(real)), below_(std::move(below)) {}
  Result<std::unique_ptr<winreg::Key>> Open(std::string_view path, unsigned access) override {
    return real_->Open(At(path), access);
  }
  Result<std::unique_ptr<winreg::Key>> Create(std::string_view path) override { return real_->Create(At(path)); }
  Result<void> DeleteKey(std::string_view path) override { return real_->DeleteKey(At(path)); }

 private:
  std::string At(std::string_view path) const { return path.empty() ? below_ : below_ + "\\" + std::string(path); }

  std::unique_ptr<winreg::Registry> real_;
  std::string below_;
};

// The export's text as UTF-8, from UTF-8 or UTF-16LE with its byte-order mark.
std::string RegTextUTF8(std::string_view reg) {
  if (reg.size() < 2 || static_cast<unsigned char>(reg[0]) != 0xFF || static_cast<unsigned char>(reg[1]) != 0xFE) {
    return std::string(reg);
  }
  std::wstring wide;
  for (std::size_t i = 2; i + 1 < reg.size(); i += 2) {
    wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(reg[i]) | static_cast<unsigned char>(reg[i + 1]) << 8));
  }
  return base::Utf8FromWide(wide);
}

// Every key line of the machine's hive moved below the key "below".
std::string MovedBelow(std::string_view text, std::string_view below) {
  std::string out;
  for (auto line : base::Split(text, "\n")) {
    std::string l(line);
    const std::size_t open = l.find_first_not_of(" \t");
    if (open != std::string::npos && l[open] == '[') {
      const std::size_t name = open + 1 + (l.size() > open + 1 && l[open + 1] == '-' ? 1 : 0);
      if (base::EqualFoldASCII(std::string_view(l).substr(name, kMachineKey.size()), kMachineKey)) {
        l.insert(name + kMachineKey.size(), "\\" + std::string(below));
      }
    }
    out += l + "\n";
  }
  return out;
}

// UTF-16LE with its byte-order mark, the form regedit reads every text in.
Result<std::string> UTF16File(std::string_view utf8) {
  QV_ASSIGN_OR_RETURN(std::wstring wide, base::WideFromUtf8(utf8));
  std::string out = "\xFF\xFE";
  for (wchar_t c : wide) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  return out;
}

// The DER of a certificate file (PEM or DER); none for anything else.
std::optional<std::string> CertFileDER(std::string_view data) {
  std::string der(data);
  if (auto block = ossl::FirstPEMBlock(data); block && block->Type == "CERTIFICATE") {
    der = std::string(block->Bytes.View());
  }
  if (!ossl::ParseCertDER(der)) return std::nullopt;
  return der;
}

}  // namespace

Result<std::shared_ptr<winSys>> realWinSysForTest(std::string_view reg, const std::string& stores) {
  QV_ASSIGN_OR_RETURN(std::string random, base::RandomBytes(6));
  const std::string id = ossl::Hex(random, ossl::HexCase::Upper);
  const std::string below = "SOFTWARE\\QuorvaneTest\\" + id;

  QV_ASSIGN_OR_RETURN(auto dir, base::TempDir::Make("qv-reg"));
  QV_ASSIGN_OR_RETURN(std::string file_text, UTF16File(MovedBelow(RegTextUTF8(reg), below)));
  const auto file = dir.Path() / "fixture.reg";
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(file, file_text, base::FileMode::OwnerOnly));
  base::Command import;
  import.Args = {"regedit.exe", "/S", base::Utf8FromWide(file.wstring())};
  import.Timeout = std::chrono::seconds(60);
  // Under wine a starting process now and then dies in wine's own start-up,
  // before any of its code runs (CreateProcess answers "internal error"),
  // more often under load. The import is the same each time, so a start
  // that failed is tried again; an import that ran and failed is not.
  auto ran = base::RunCommand(base::Context::Background(), import);
  for (int tries = 1; !ran && tries < 3; tries++) ran = base::RunCommand(base::Context::Background(), import);
  if (!ran) return std::move(ran).error();
  if (ran->ExitCode != 0) return Error("regedit /S: exit status " + std::to_string(ran->ExitCode) + ": " + ran->Output);

  const std::string store_prefix = "QuorvaneTest-" + id + "-";
  std::error_code ec;
  for (const auto& folder : std::filesystem::directory_iterator(stores, ec)) {
    if (!folder.is_directory()) continue;
    std::vector<std::filesystem::path> files;
    for (const auto& f : std::filesystem::directory_iterator(folder.path(), ec)) files.push_back(f.path());
    std::sort(files.begin(), files.end());
    const std::string name = store_prefix + base::Utf8FromWide(folder.path().filename().wstring());
    QV_ASSIGN_OR_RETURN(auto store, deploy::certStore::open(name, deploy::storeLocation::LocalMachine,
                                                            deploy::storeAccess::Writable));
    for (const auto& f : files) {
      auto data = base::ReadFile(f);
      if (!data) continue;
      auto der = CertFileDER(*data);
      if (!der) continue;
      if (auto added = store.add(*der, deploy::addMode::KeepExisting); !added) return std::move(added).error();
    }
  }
  auto registry = std::make_shared<belowKeyRegistry>(winreg::NewWin32Registry(), below);
  return std::shared_ptr<winSys>(std::make_shared<registryWinSys>(registry, [store_prefix](std::string_view store) {
    auto opened = deploy::certStore::open(store_prefix + std::string(store), deploy::storeLocation::LocalMachine,
                                          deploy::storeAccess::ReadOnly);
    return opened ? opened->certificates() : std::vector<std::string>{};
  }, hostTCPListeners));
}

}  // namespace quorvane::discover::testing
