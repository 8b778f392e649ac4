#include "winsetup/sequence.h"

#include <algorithm>
#include <array>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "logging/logging.h"
#include "winsetup/diskfile.h"

namespace quorvane::winsetup {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::array kStepFractions{0.05, 0.4, 0.55, 0.55, 0.65, 0.75, 0.95, 1.0};

constexpr std::array kRunResultNames{
    std::pair{RunResult::Installed, "installed"},
    std::pair{RunResult::Updated, "updated"},
    std::pair{RunResult::Repaired, "repaired"},
    std::pair{RunResult::NewerKept, "newer-kept"},
};

constexpr std::array kFailKindNames{
    std::pair{FailKind::Kept, "kept"},
    std::pair{FailKind::Back, "back"},
    std::pair{FailKind::Fresh, "fresh"},
    std::pair{FailKind::Broken, "broken"},
};

// Tags the errors of the default file functions whose path was missing.
inline constexpr Sentinel ErrNotExist{"file does not exist"};

Error fsError(std::string_view op, const fs::path& p, const std::error_code& ec) {
  Error e(std::string(op) + " " + base::UTF8Of(p) + ": " + ec.message());
  if (ec == std::errc::no_such_file_or_directory) e.Tag(ErrNotExist);
  return e;
}

const logging::Logger& defaultLogger() {
  static const logging::Logger logger(logging::Level::Info, logging::Format::Text,
                                      std::make_shared<logging::FDWriter>(2));
  return logger;
}

// Whether a path is there; an error other than "does not exist" is returned.
quorvane::Result<bool> pathExists(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fsError("stat", p, ec);
  return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// One file that replacing put in place.
struct swapped {
  const File* file;
  fs::path target;
  fs::path aside;  // empty when nothing was there before
};

class run {
 public:
  run(const base::Context& ctx, Deps& deps) : ctx_(ctx), d_(deps), log_(*deps.Logger) {}

  RunOutcome Go() {
    RunOutcome out;
    auto result = steps();
    out.Dir = base::UTF8Of(dir_);
    out.Config = config_;
    if (result) {
      out.Result = *result;
    } else {
      out.Err = std::move(result).error();
    }
    return out;
  }

 private:
  void report(Step step) {
    log_.Info("step", {{"step", static_cast<int>(step)}});
    if (d_.OnStep) d_.OnStep(step, StepFraction(step));
  }

  FailKind earlyKind() const { return action_ == Action::Fresh ? FailKind::Fresh : FailKind::Kept; }

  Error early(std::string_view context, Error cause) { return MakeFailure(earlyKind(), Wrap(context, std::move(cause))); }

  // The target of a payload name: data/ names under the data folder, the
  // others under the program folder.
  fs::path pathOf(const File& f) const {
    if (f.Name.starts_with("data/")) return dataDir_ / base::PathFromUTF8(f.Name.substr(5)).make_preferred();
    return dir_ / base::PathFromUTF8(f.Name).make_preferred();
  }
  static fs::path withSuffix(const fs::path& p, std::string_view suffix) {
    fs::path q = p;
    q += std::string(suffix);
    return q;
  }
  fs::path stagedOf(const File& f) const { return withSuffix(pathOf(f), ".new"); }

  // What ends the run early, or nothing when the next phase may go on.
  using phaseEnd = std::optional<Error>;

  // What is installed, and what this run will do about it; a newer
  // installation is kept (with its service started) and ends the run.
  std::optional<quorvane::Result<RunResult>> checkInstallation() {
    auto inv = d_.Sys->Inventory(ctx_);
    if (!inv) return quorvane::Result<RunResult>(MakeFailure(FailKind::Kept, Wrap("inventory", inv.error())));
    inv_ = std::move(*inv);
    dir_ = base::PathFromUTF8(inv_.Dir);
    exe_ = dir_ / std::string(kServerName);
    config_ = ConfigPath(inv_);
    auto facts = ServerOf(config_, d_.Env);
    if (facts.LoadErr) {
      log_.Warn("configuration not readable, its defaults apply", {{"file", config_}, {"error", *facts.LoadErr}});
    }
    dataDir_ = base::PathFromUTF8(facts.DataDir);
    layout_ = Layout{base::UTF8Of(exe_), config_, facts.Database, facts.DataDir};
    action_ = Decide(base::UTF8Of(exe_), d_.Payload.Version, d_.AllowDowngrade, inv_);
    log_.Info("inventory", {{"action", ActionName(action_)},
                            {"dir", base::UTF8Of(dir_)},
                            {"service", inv_.ServicePresent},
                            {"running", inv_.ServiceRunning},
                            {"disabled", inv_.ServiceDisabled},
                            {"service_exe", inv_.ServiceExe},
                            {"service_config", inv_.ServiceConfig},
                            {"apps_dir", inv_.AppsDir},
                            {"exe_present", inv_.ExePresent},
                            {"installed", inv_.Installed.String()},
                            {"payload", d_.Payload.Version.String()},
                            {"config", config_},
                            {"data_dir", facts.DataDir},
                            {"listen", facts.Listen}});
    if (action_ == Action::KeepNewer) {
      if (!inv_.ServiceRunning) {
        if (auto started = d_.Sys->StartService(ctx_); !started) {
          log_.Warn("the newer installation's service did not start", {{"error", started.error()}});
        }
      }
      return quorvane::Result<RunResult>(RunResult::NewerKept);
    }
    return std::nullopt;
  }

  // Nothing is replaced yet: the payload is staged beside what it replaces.
  phaseEnd copyPayload() {
    if (auto prepared = d_.Sys->PrepareDir(base::UTF8Of(dir_)); !prepared) return early("program folder", prepared.error());
    if (auto listed = listNames(dir_); !listed) {
      return early("program folder", listed.error());
    } else {
      before_ = std::move(*listed);
    }
    const bool anyData = std::any_of(d_.Payload.Files.begin(), d_.Payload.Files.end(),
                                     [](const File& f) { return f.Name.starts_with("data/"); });
    if (anyData) {
      if (auto made = mkdirs(dataDir_); !made) {
        removeMadeDirs();
        return early("data folder", made.error());
      }
    }
    d_.Sys->Protect(layout_);
    if (auto staged = stage(); !staged) {
      removeStaged();
      removeMadeDirs();
      return early("copy", staged.error());
    }
    return std::nullopt;
  }

  // The running service stops; if it cannot, the staged files go and it runs on.
  phaseEnd stopRunning() {
    if (inv_.ServicePresent) {
      if (auto stopped = d_.Sys->StopService(ctx_); !stopped) {
        removeStaged();
        removeMadeDirs();
        if (inv_.ServiceRunning) {
          if (auto again = d_.Sys->StartService(ctx_); !again) {
            log_.Warn("service not started again", {{"error", again.error()}});
          }
        }
        return early("stop service", stopped.error());
      }
    }
    if (auto closed = d_.Sys->CloseConsoles(ctx_, base::UTF8Of(dir_), [this] { report(Step::Closing); }); !closed) {
      log_.Warn("some processes stayed", {{"error", closed.error()}});
    }
    return std::nullopt;
  }

  // From here on a failure goes back.
  phaseEnd replaceAndConfigure() {
    if (auto cleared = d_.Sys->ClearPending(base::UTF8Of(dir_)); !cleared) {
      return rollback(false, Wrap("pending deletions", cleared.error()));
    }
    if (auto placed = swap(); !placed) return rollback(false, Wrap("replace files", placed.error()));

    report(Step::Configuring);
    if (d_.EnsureConfig) {
      auto ensured = d_.EnsureConfig(config_);
      createdConfig_ = ensured.Created;
      if (ensured.Err) return rollback(false, Wrap("default configuration", *ensured.Err));
      if (ensured.Created) {
        log_.Info("default configuration written", {{"file", config_}});
        d_.Sys->Protect(layout_);
      }
    }
    if (auto ports = d_.Sys->CheckPorts(config_); !ports) return rollback(false, Wrap("listen", ports.error()));
    if (auto applied = d_.Sys->ApplyService(base::UTF8Of(exe_), config_); !applied) {
      return rollback(false, Wrap("service", applied.error()));
    }
    if (inv_.ServicePresent) {
      if (auto stopped = d_.Sys->StopService(ctx_); !stopped) return rollback(false, Wrap("stop service", stopped.error()));
    }
    return std::nullopt;
  }

  // The service starts on the new files; the extras and the cleanup finish.
  quorvane::Result<RunResult> startAndFinish() {
    if (auto started = d_.Sys->StartService(ctx_); !started) return rollback(true, Wrap("start", started.error()));

    report(Step::Finishing);
    if (auto extras = d_.Sys->ApplyExtras(base::UTF8Of(dir_), config_, d_.Payload.Version.String(), installedSize()); !extras) {
      log_.Warn("extras", {{"error", extras.error()}});
    }
    cleanup();
    if (action_ == Action::Fresh) return RunResult::Installed;
    if (inv_.Installed.parts != d_.Payload.Version.parts || !inv_.ExePresent) return RunResult::Updated;
    return RunResult::Repaired;
  }

  quorvane::Result<RunResult> steps() {
    report(Step::Checking);
    if (auto done = checkInstallation()) return std::move(*done);
    report(Step::Copying);
    if (auto failed = copyPayload()) return std::move(*failed);
    report(Step::Stopping);
    if (auto failed = stopRunning()) return std::move(*failed);
    report(Step::Replacing);
    if (auto failed = replaceAndConfigure()) return std::move(*failed);
    report(Step::Starting);
    return startAndFinish();
  }

  static quorvane::Result<std::set<std::string>> listNames(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fsError("list", dir, ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fsError("list", dir, ec);
      names.insert(base::UTF8Of(it->path().filename()));
    }
    if (ec) return fsError("list", dir, ec);
    return names;
  }

  quorvane::Result<void> mkdirs(const fs::path& folder) {
    std::vector<fs::path> missing;
    fs::path p = folder.lexically_normal();
    while (true) {
      QV_ASSIGN_OR_RETURN(bool there, pathExists(p));
      if (there) break;
      missing.push_back(p);
      const fs::path parent = p.parent_path();
      if (parent == p || parent.empty()) break;
      p = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      std::error_code ec;
      const bool made = fs::create_directory(*it, ec);
      if (ec) {
        std::error_code ec2;
        if (!fs::is_directory(*it, ec2)) return fsError("mkdir", *it, ec);
      }
      if (made) {
        fs::permissions(*it, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec,
                        ec);
      }
      madeDirs_.push_back(*it);
    }
    return Ok();
  }

  void removeMadeDirs() {
    for (auto it = madeDirs_.rbegin(); it != madeDirs_.rend(); ++it) {
      std::error_code ec;
      if (fs::is_directory(*it, ec)) fs::remove(*it, ec);  // only an empty folder goes
    }
    madeDirs_.clear();
  }

  quorvane::Result<void> stage() {
    for (const File& f : d_.Payload.Files) {
      const fs::path staged = stagedOf(f);
      auto one = [&]() -> quorvane::Result<void> {
        QV_RETURN_IF_ERROR(mkdirs(staged.parent_path()));
        QV_RETURN_IF_ERROR(writeFile(f, staged));
        if (f.Exec) QV_RETURN_IF_ERROR(d_.Sys->SecureFile(base::UTF8Of(staged)));
        return Ok();
      };
      if (auto done = one(); !done) return Wrap(f.Name, done.error());
    }
    return Ok();
  }

  static quorvane::Result<void> writeFile(const File& f, const fs::path& staged) {
    QV_ASSIGN_OR_RETURN(ReaderPtr src, f.Open());
    auto written = [&]() -> quorvane::Result<void> {
      std::error_code ec;
      fs::remove(staged, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) return fsError("remove", staged, ec);
      return writeNewFile(staged, *src);
    }();
    auto closed = src->Close();
    if (!written) return written.error();
    if (!closed) return closed.error();
    QV_ASSIGN_OR_RETURN(ReaderPtr back, openWholeFile(staged));
    auto sum = sha256Of(*back);
    (void)back->Close();
    if (!sum) return sum.error();
    if (!base::EqualFoldASCII(*sum, f.SHA256)) return Error(fmt::format("checksum on disk {}, want {}", *sum, f.SHA256));
    return Ok();
  }

  void removeStaged() {
    for (const File& f : d_.Payload.Files) {
      std::error_code ec;
      const fs::path staged = stagedOf(f);
      fs::remove(staged, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        log_.Warn("staged file not removed", {{"file", f.Name}, {"error", fsError("remove", staged, ec)}});
      }
    }
  }

  quorvane::Result<void> retry(const fs::path& from, const fs::path& to) {
    milliseconds wait(200);
    std::optional<Error> last;
    for (int attempt = 1; attempt <= 5; ++attempt) {
      auto renamed = d_.Rename(from, to);
      if (renamed) return Ok();
      last = renamed.error();
      if (attempt < 5) {
        d_.Sleep(wait);
        wait = std::min(wait * 3, milliseconds(3000));
      }
    }
    return *last;
  }

  quorvane::Result<void> swap() {
    for (const File& f : d_.Payload.Files) {
      const fs::path target = pathOf(f);
      QV_ASSIGN_OR_RETURN(bool there, pathExists(target));
      fs::path aside;
      if (there) {
        aside = withSuffix(target, ".old-" + d_.Unique());
        if (auto moved = retry(target, aside); !moved) return Wrap(fmt::format("set aside {}", f.Name), moved.error());
      }
      if (auto placed = retry(stagedOf(f), target); !placed) {
        if (!aside.empty()) {
          if (auto back = retry(aside, target); !back) return joinErrors(placed.error(), back.error());
        }
        return Wrap(fmt::format("place {}", f.Name), placed.error());
      }
      swapped_.push_back({&f, target, aside});
    }
    return Ok();
  }

  quorvane::Result<void> restore(const swapped& s) {
    if (auto removed = d_.RemoveAll(s.target); !removed && !removed.error().Is(ErrNotExist)) {
      // The new program may still be running: move it out of the way.
      const fs::path bad = withSuffix(s.target, ".bad-" + d_.Unique());
      QV_RETURN_IF_ERROR(retry(s.target, bad));
      if (auto scheduled = d_.Sys->DeleteAtReboot(base::UTF8Of(bad)); !scheduled) {
        log_.Warn("set aside file stays", {{"file", base::UTF8Of(bad)}, {"error", scheduled.error()}});
      }
    }
    if (!s.aside.empty()) return retry(s.aside, s.target);
    return Ok();
  }

  Error rollback(bool startFailed, Error cause) {
    log_.Error("going back", {{"error", cause}});
    bool incomplete = false;
    if (auto stopped = d_.Sys->StopService(ctx_); !stopped) {
      log_.Warn("stop before going back", {{"error", stopped.error()}});
    }
    for (auto it = swapped_.rbegin(); it != swapped_.rend(); ++it) {
      if (auto restored = restore(*it); !restored) {
        log_.Error("file not restored", {{"file", it->file->Name}, {"error", restored.error()}});
        incomplete = true;
      }
    }
    removeStaged();
    removeMadeDirs();
    if (auto reverted = d_.Sys->RevertService(inv_); !reverted) {
      log_.Error("service not restored", {{"error", reverted.error()}});
      incomplete = true;
    }
    FailKind kind;
    if (!inv_.ServicePresent && !inv_.ExePresent) {
      removeNew();
      kind = incomplete ? FailKind::Broken : FailKind::Fresh;
    } else {
      if (createdConfig_) removeNow(config_);
      if (inv_.ServicePresent) {
        if (auto started = d_.Sys->StartService(ctx_); !started) {
          log_.Error("the previous version did not start", {{"error", started.error()}});
          incomplete = true;
        }
      }
      if (incomplete) {
        kind = FailKind::Broken;
      } else if (startFailed && inv_.ServicePresent) {
        kind = FailKind::Back;
      } else {
        kind = FailKind::Kept;
      }
    }
    return MakeFailure(kind, std::move(cause));
  }

  void removeNew() {
    auto names = listNames(dir_);
    if (!names) return;
    for (const auto& name : *names) {
      if (before_.contains(name)) continue;
      if (base::EqualFoldASCII(name, "quorvane-setup.log") || base::EqualFoldASCII(name, "quorvane-setup.log.1")) {
        continue;
      }
      removeNow(dir_ / name);
    }
  }

  // Up to three removals with short waits; the last failure, or nothing.
  std::optional<Error> removeTries(const fs::path& p) {
    static constexpr milliseconds kWaits[] = {milliseconds(200), milliseconds(600)};
    std::optional<Error> last;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto removed = d_.RemoveAll(p);
      if (removed || removed.error().Is(ErrNotExist)) return std::nullopt;
      last = removed.error();
      auto there = pathExists(p);
      if (there && !*there) return std::nullopt;
      if (attempt < 2) d_.Sleep(kWaits[attempt]);
    }
    return last;
  }

  void removeNow(const fs::path& p) {
    if (auto failed = removeTries(p)) log_.Warn("not removed", {{"file", base::UTF8Of(p)}, {"error", *failed}});
  }

  void discard(const fs::path& p) {
    if (!removeTries(p)) return;
    if (auto scheduled = d_.Sys->DeleteAtReboot(base::UTF8Of(p)); !scheduled) {
      log_.Warn("not removed", {{"file", base::UTF8Of(p)}, {"error", scheduled.error()}});
    }
  }

  void cleanup() {
    for (const auto& s : swapped_) {
      if (!s.aside.empty()) discard(s.aside);
    }
    for (const File& f : d_.Payload.Files) {
      const fs::path target = pathOf(f);
      for (std::string_view suffix : {".old-", ".bad-"}) {
        const std::string prefix = base::UTF8Of(target.filename()) + std::string(suffix);
        auto names = listNames(target.parent_path());
        if (!names) continue;
        for (const auto& name : *names) {
          if (!name.starts_with(prefix)) continue;
          log_.Info("removing leftover", {{"file", name}});
          discard(target.parent_path() / name);
        }
      }
    }
  }

  std::uint64_t installedSize() const {
    std::uint64_t total = 0;
    for (const File& f : d_.Payload.Files) {
      std::error_code ec;
      const auto size = fs::file_size(pathOf(f), ec);
      if (!ec) total += size;
    }
    return total;
  }

  const base::Context& ctx_;
  Deps& d_;
  const logging::Logger& log_;
  winsetup::Inventory inv_;
  fs::path dir_, exe_, dataDir_;
  std::string config_;
  Layout layout_;
  Action action_ = Action::Fresh;
  std::set<std::string> before_;
  std::vector<fs::path> madeDirs_;
  bool createdConfig_ = false;
  std::vector<swapped> swapped_;
};

void fillDefaults(Deps& d) {
  if (d.Logger == nullptr) d.Logger = &defaultLogger();
  if (!d.Rename) {
    d.Rename = [](const fs::path& from, const fs::path& to) -> quorvane::Result<void> {
      std::error_code ec;
      fs::rename(from, to, ec);
      if (ec) return fsError("rename " + base::UTF8Of(from) + " to", to, ec);
      return Ok();
    };
  }
  if (!d.RemoveAll) {
    d.RemoveAll = [](const fs::path& p) -> quorvane::Result<void> {
      std::error_code ec;
      fs::remove_all(p, ec);
      if (ec) return fsError("remove", p, ec);
      return Ok();
    };
  }
  if (!d.Sleep) d.Sleep = [](milliseconds ms) { std::this_thread::sleep_for(ms); };
  if (!d.Now) d.Now = [] { return base::RealClock::Get().Now(); };
  if (!d.Unique) {
    d.Unique = [now = d.Now] { return uniqueStamp(now()); };
  }
}

}  // namespace

std::string uniqueStamp(base::Time t) {
  const auto c = base::ToUTC(t);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}.{:09}", c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second,
                     ns < 0 ? ns + 1000000000 : ns);
}

double StepFraction(Step step) { return kStepFractions.at(static_cast<std::size_t>(step)); }

std::string_view RunResultName(RunResult result) {
  for (const auto& [r, name] : kRunResultNames) {
    if (r == result) return name;
  }
  return "unknown";
}

std::string_view FailKindName(FailKind kind) {
  for (const auto& [k, name] : kFailKindNames) {
    if (k == kind) return name;
  }
  return "unknown";
}

Error MakeFailure(FailKind kind, Error cause) {
  std::string text = cause.Message();
  return Error::WithCause(std::move(text), std::move(cause)).SetDetail(std::make_shared<Failure>(kind));
}

const Failure* FailureOf(const Error& err) { return err.Find<Failure>(); }

RunOutcome Run(const base::Context& ctx, Deps deps) {
  QV_CHECK(deps.Sys != nullptr, "Run needs a System");
  fillDefaults(deps);
  run r(ctx, deps);
  return r.Go();
}

}  // namespace quorvane::winsetup
