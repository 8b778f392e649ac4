#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "base/process.h"
#include "base/strings.h"
#include "selfupdate/files_internal.h"
#include "selfupdate/selfupdate.h"
#include "selfupdate/state_internal.h"
#include "selfupdate/steps_internal.h"
#include "selfupdate/updater.h"

namespace quorvane::selfupdate {
namespace {

// The new program must start and name the version it was fetched as before
// it may replace the one that runs: a program that cannot start would never
// get to roll itself back. The bytes passed the signed checksum already.
Result<void> smokeRun(const base::Context& ctx, const std::filesystem::path& program, std::string_view want) {
  QV_RETURN_IF_ERROR(step("swap.run"));
  base::Command cmd{.Args = {program.string(), "version"}, .Timeout = std::chrono::seconds(10), .MaxOutput = 4096};
  auto ran = base::RunCommand(ctx, cmd);
  auto fail = [](std::string detail) { return Error("new binary does not run: " + detail); };
  if (!ran) return fail(ran.error().Message());
  std::string_view out = ran->Output;
  std::string_view first = out.substr(0, out.find('\n'));
  if (ran->ExitCode != 0) {
    return fail(ran->Signal != 0 ? "killed by signal " + std::to_string(ran->Signal)
                                 : "exit status " + std::to_string(ran->ExitCode));
  }
  const std::string prefix = "quorvane-server " + std::string(want) + " (";
  if (!first.starts_with(prefix)) return fail("it reports " + base::Quote(first.substr(0, 200)));
  return Ok();
}

// Keeps the program at p as p + ".bak" and puts staged in its place; on a
// failure the old program is at p again.
Result<void> swapIn(const std::filesystem::path& p, const std::filesystem::path& staged) {
  const auto bak = withSuffix(p, ".bak");
  removeQuietly(bak);
  removeQuietly(withSuffix(p, ".failed"));
#if defined(_WIN32)
  // A running program can only be renamed away on Windows, not replaced.
  if (auto s = step("swap.link"); !s) return Wrap("back up current binary", std::move(s).error());
  if (renameEntry(p, bak) != 0) {
    return Wrap("back up current binary", sysError("rename", p, errno));
  }
  if (auto s = step("swap.rename"); !s) {
    renameEntry(bak, p);
    return Wrap("install new binary", std::move(s).error());
  }
  if (renameEntry(staged, p) != 0) {
    int err = errno;
    renameEntry(bak, p);
    return Wrap("install new binary", sysError("rename", staged, err));
  }
#else
  // The backup is a second name of the running program, and the new one
  // takes p's name in one rename: at no moment is there no program to start.
  if (auto s = step("swap.link"); !s) return Wrap("back up current binary", std::move(s).error());
  if (linkEntry(p, bak) != 0) return Wrap("back up current binary", sysError("link", p, errno));
  if (auto s = step("swap.rename"); !s) {
    removeQuietly(bak);
    return Wrap("install new binary", std::move(s).error());
  }
  if (renameEntry(staged, p) != 0) {
    int err = errno;
    removeQuietly(bak);
    return Wrap("install new binary", sysError("rename", staged, err));
  }
#endif
  return Ok();
}

}  // namespace

Result<void> replaceExecutable(const base::Context& ctx, const Installation& at, std::string_view bytes,
                               std::string_view from, std::string_view to) {
  const auto& p = at.Program;
  const auto dir = folderOf(p);
  QV_RETURN_IF_ERROR(step("swap.temp"));
  QV_ASSIGN_OR_RETURN(TempFile tmp, createTemp(dir, ".quorvane-update-"));
  // Whatever fails below, the temporary name goes; after the final rename
  // it names nothing any more.
  struct remover {
    std::filesystem::path path;
    ~remover() {
      if (!path.empty()) removeQuietly(path);
    }
  } cleanup{tmp.Path};

  if (auto s = step("swap.write"); !s) {
    closeFD(tmp.FD);
    return std::move(s).error();
  }
  QV_RETURN_IF_ERROR(writeSyncClose(tmp.FD, tmp.Path, bytes));
  QV_RETURN_IF_ERROR(step("swap.mode"));
  if (setMode(tmp.Path, 0755) != 0) return sysError("chmod", tmp.Path, errno);
  QV_RETURN_IF_ERROR(smokeRun(ctx, tmp.Path, to));

  // Recorded and synced before anything is swapped: a new program never
  // runs without the record that counts its starts and rolls it back.
  auto before = loadState(at);
  if (auto marked = markPending(at, from, to); !marked) {
    return Wrap("record the pending update", std::move(marked).error());
  }
  if (auto swapped = swapIn(p, tmp.Path); !swapped) {
    // The old program stays, and so does the state it ran with: no record
    // of a swap that did not happen.
    if (before) (void)saveState(*before);
    return swapped;
  }
  cleanup.path.clear();
  // Swapped: from here a stop changes nothing, so the point cannot fail.
  (void)step("swap.sync");
  syncFolder(dir);
  return Ok();
}

Result<void> WritableAt(const std::filesystem::path& program) {
  if (program.empty()) return Error("find the program file: the system does not tell it");
  QV_ASSIGN_OR_RETURN(TempFile probe, createTemp(folderOf(program), ".quorvane-probe-"));
  closeFD(probe.FD);
  if (unlinkEntry(probe.Path) != 0) return sysError("remove", probe.Path, errno);
  return Ok();
}

Result<void> Writable() { return WritableAt(ProgramPath()); }

}  // namespace quorvane::selfupdate
