#include <cerrno>
#include <cstdio>
#include <limits>
#include <unistd.h>

#include "base/strings.h"
#include "i18n/message.h"
#include "selfupdate/files_internal.h"
#include "selfupdate/selfupdate.h"
#include "selfupdate/state_internal.h"
#include "selfupdate/steps_internal.h"
#include "winacl/winacl.h"

namespace quorvane::selfupdate {
namespace {

Error untrusted(Error cause) { return Error::Wrap(ErrUntrustedBackup.Text, std::move(cause)).Tag(ErrUntrustedBackup); }

// Only the file the update put aside may become the program again: a
// trusted program file whose hash is the one noted right after the swap.
Result<void> checkBackup(const Installation& at, std::string_view noted) {
  const auto bak = withSuffix(at.Program, ".bak");
  if (!entryExists(bak)) return Ok();
  winacl::Platform& platform = at.Platform != nullptr ? *at.Platform : winacl::DefaultPlatform();
  std::string account = at.ServiceAccount ? *at.ServiceAccount : platform.ServiceAccount("quorvane-server");
  std::vector<std::string> accounts;
  if (!account.empty()) accounts.push_back(account);
  if (auto trusted = platform.TrustedProgram(bak.string(), accounts); !trusted) {
    return untrusted(std::move(trusted).error());
  }
  if (noted.empty()) return Ok();
  auto hash = fileSHA256(bak);
  if (!hash) return untrusted(std::move(hash).error());
  if (!base::EqualFoldASCII(*hash, noted)) {
    return untrusted(Error(bak.string() + " is not the file the update kept (SHA-256 " + *hash + ", noted " +
                           std::string(noted) + ")"));
  }
  return Ok();
}

// Puts p + ".bak" in p's place and keeps the replaced program as keep. On
// Linux p is linked aside first, so a program is at p at every moment.
Result<void> replaceWithBackup(const Installation& at, const std::filesystem::path& keep) {
  const auto& p = at.Program;
  const auto bak = withSuffix(p, ".bak");
  const auto aside = withSuffix(p, ".rollback");
  const auto dir = folderOf(p);
  if (!entryExists(bak)) return Error("no backup to roll back to");
  removeQuietly(aside);
  if (auto s = step("restore.aside"); !s) return Wrap("move current binary aside", std::move(s).error());
#if defined(_WIN32)
  if (renameEntry(p, aside) != 0) return Wrap("move current binary aside", sysError("rename", p, errno));
#else
  if (linkEntry(p, aside) != 0) return Wrap("move current binary aside", sysError("link", p, errno));
#endif
  auto putBack = [&] {
#if defined(_WIN32)
    renameEntry(aside, p);
#else
    removeQuietly(aside);
#endif
  };
  if (auto s = step("restore.backup"); !s) {
    putBack();
    return Wrap("restore backup", std::move(s).error());
  }
  if (renameEntry(bak, p) != 0) {
    int err = errno;
    putBack();
    return Wrap("restore backup", sysError("rename", bak, err));
  }
  syncFolder(dir);
  auto kept = [&]() -> Result<void> {
    QV_RETURN_IF_ERROR(step("restore.keep"));
    if (keep != bak) removeQuietly(keep);
    if (renameEntry(aside, keep) != 0) return sysError("rename", aside, errno);
    return Ok();
  }();
  if (!kept) {
    return Error::Wrap("previous version restored, but the replaced binary remains at " + aside.string(),
                       std::move(kept).error());
  }
  syncFolder(dir);
  return Ok();
}

Error rollbackError(const pendingUpdate& p, Error cause) {
  return Error::Wrap("roll back " + p.To + " to " + p.From, std::move(cause));
}

Result<Recovery> rollbackPending(const Installation& at, updateState state) {
  const pendingUpdate p = *state.Pending;
  const auto bak = withSuffix(at.Program, ".bak");
  if (auto checked = checkBackup(at, p.BackupSHA256); !checked) {
    // Never started: set aside for the operator, and the new version stays.
    const auto aside = withSuffix(bak, ".untrusted");
    removeQuietly(aside);
    renameEntry(bak, aside);
    state.Pending.reset();
    (void)saveState(state);
    return rollbackError(p, std::move(checked).error());
  }
  if (auto replaced = replaceWithBackup(at, withSuffix(at.Program, ".failed")); !replaced) {
    return rollbackError(p, std::move(replaced).error());
  }
  state.Pending.reset();
  state.Skip = p.To;
  // The old program is back whatever the save says: the caller must exit so
  // that it starts. A record left behind is dropped by its first start.
  (void)saveState(state);
  return Recovery{.RolledBack = true, .Attempts = p.Attempts, .From = p.From, .To = p.To};
}

// The version an automatic rollback took out: a ".failed" without a ".bak".
std::string autoRolledBack(const Installation& at) {
  if (entryExists(withSuffix(at.Program, ".bak")) || !entryExists(withSuffix(at.Program, ".failed"))) return "";
  return skippedVersion(at);
}

}  // namespace

const std::filesystem::path& ProgramPath() {
  static const std::filesystem::path path = runningProgram();
  return path;
}

Installation Here() { return Installation{.Program = ProgramPath()}; }

Result<Recovery> Recover(const Installation& at, std::string_view running_version) {
  QV_ASSIGN_OR_RETURN(updateState state, loadState(at));
  if (!state.Pending) return Recovery{};
  auto& p = *state.Pending;
  if (p.To == running_version) {
    if (p.Attempts < std::numeric_limits<std::int64_t>::max()) p.Attempts++;
    if (p.Attempts > 3) return rollbackPending(at, std::move(state));
    QV_RETURN_IF_ERROR(saveState(state));
    return Recovery{.Attempts = p.Attempts, .From = p.From, .To = p.To};
  }
  // The program in place is still the one the record named as the backup:
  // the process stopped between the record and the swap, and the update is
  // as good as never tried.
  auto here = fileSHA256(at.Program);
  const bool never_swapped = !p.BackupSHA256.empty() && here && base::EqualFoldASCII(*here, p.BackupSHA256);
  // Otherwise another version runs than the one installed: the operator put
  // it there.
  if (!never_swapped) state.Skip = p.To;
  state.Pending.reset();
  QV_RETURN_IF_ERROR(saveState(state));
  return Recovery{};
}

Result<Recovery> AbortPending(const Installation& at, std::string_view running_version) {
  QV_ASSIGN_OR_RETURN(updateState state, loadState(at));
  if (state.Pending && state.Pending->To == running_version) return rollbackPending(at, std::move(state));
  return Recovery{};
}

Result<bool> Confirm(const Installation& at, std::string_view running_version) {
  QV_ASSIGN_OR_RETURN(updateState state, loadState(at));
  if (!state.Pending || state.Pending->To != running_version) return false;
  state.Pending.reset();
  QV_RETURN_IF_ERROR(saveState(state));
  return true;
}

Result<void> Rollback(const Installation& at) {
  QV_RETURN_IF_ERROR(knownProgram(at));
  if (auto failed = autoRolledBack(at); !failed.empty()) return i18n::E("err.update.rolled_back", failed);
  std::string noted;
  if (auto state = loadState(at); state && state->Pending) noted = state->Pending->BackupSHA256;
  QV_RETURN_IF_ERROR(checkBackup(at, noted));
  QV_RETURN_IF_ERROR(replaceWithBackup(at, withSuffix(at.Program, ".bak")));
  clearPending(at);
  return Ok();
}

std::string RolledBackVersion(const Installation& at) {
  if (at.Program.empty()) return "";
  return autoRolledBack(at);
}

Result<Recovery> Recover(std::string_view running_version) { return Recover(Here(), running_version); }
Result<Recovery> AbortPending(std::string_view running_version) { return AbortPending(Here(), running_version); }
Result<void> Rollback() { return Rollback(Here()); }
std::string RolledBackVersion() { return RolledBackVersion(Here()); }

}  // namespace quorvane::selfupdate
