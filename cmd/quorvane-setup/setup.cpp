#include "setup.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/context.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/wake.h"
#include "cli/flags.h"
#include "logging/logging.h"
#include "winsetup/machine.h"
#include "winsetup/plan.h"
#include "winsetup/setuplog.h"
#include "winsetup/winpath.h"

namespace quorvane::setupcmd {

namespace {

using winsetup::FailKind;

constexpr std::string_view kProgram = "quorvane-setup";

constexpr std::array<std::string_view, 8> kStepKeys = {
    "winsetup.checking",  "winsetup.copying",     "winsetup.stopping", "winsetup.closing",
    "winsetup.replacing", "winsetup.configuring", "winsetup.starting", "winsetup.finishing",
};
constexpr std::array<std::string_view, 4> kResultKeys = {"winsetup.done", "winsetup.updated", "winsetup.repaired",
                                                         "winsetup.newer"};
// The same results when no browser opened: the text names the address.
constexpr std::array<std::string_view, 4> kNoBrowserKeys = {"winsetup.done_no_browser", "winsetup.updated_no_browser",
                                                            "winsetup.repaired_no_browser", "winsetup.newer_no_browser"};
constexpr std::array<std::string_view, 4> kFailKeys = {"winsetup.failed_kept", "winsetup.failed_back",
                                                       "winsetup.failed_fresh", "winsetup.failed_broken"};

void say(std::FILE* f, std::string_view text) {
  std::fputs(fmt::format("{}: {}\n", kProgram, text).c_str(), f);
  std::fflush(f);
}

// Records to a stdio stream, a line at a time.
class streamWriter final : public logging::Writer {
 public:
  explicit streamWriter(std::FILE* f) : f_(f) {}
  void Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
  }

 private:
  std::FILE* f_;
};

std::string joined(std::string_view dir, std::string_view name) {
  return base::UTF8Of(base::PathFromUTF8(dir) / base::PathFromUTF8(name));
}

// What every run holds from its start on.
struct Started {
  bool Ok = false;
  std::unique_ptr<Window> Box;
  std::function<void()> Release;
  ~Started() {
    if (Release) Release();
  }
};

void start(Started& s, Env& env, bool silent, std::FILE* err, const std::shared_ptr<winsetup::Log>& log,
           const logging::Logger& logger) {
  if (!env.Session->Elevated()) {
    say(err, "needs administrator rights");
    return;
  }
  auto single = winsetup::Single(*env.Session);
  if (!single) {
    say(err, single.error().Message());
    if (silent) return;
    if (auto box = env.OpenWindow("", {}); box) {
      (*box)->Fail("winsetup.failed_busy");
      (*box)->Wait();
    }
    return;
  }
  s.Release = std::move(*single);
  if (!silent) {
    auto box = env.OpenWindow("", [&env, log] { winsetup::ShowLog(*env.Session, *env.Known, log->Path()); });
    if (box) {
      s.Box = std::move(*box);
    } else {
      logger.Error("no window", {{"error", box.error()}});
    }
  }
  s.Ok = true;
}

int fail(Window* box, const logging::Logger& logger, std::FILE* err, FailKind kind, const Error& e) {
  logger.Error("setup failed", {{"error", e}});
  say(err, e.Message());
  if (box == nullptr) return 1;
  box->Fail(e.Is(winsetup::ErrAddressInUse) ? "winsetup.failed_port" : kFailKeys.at(static_cast<std::size_t>(kind)));
  box->Wait();
  return 1;
}

int install(Env& env, winsetup::Payload payload, bool silent, bool allow_downgrade, std::FILE* err) {
  auto log = std::make_shared<winsetup::Log>();
  const logging::Logger logger(logging::Level::Info, logging::Format::Text, log, *env.Clock);
  Started s;
  start(s, env, silent, err, log, logger);
  if (!s.Ok) return 1;
  logger.Info("setup", {{"version", env.Version}, {"silent", silent}, {"allow_downgrade", allow_downgrade}});
  auto self = env.Session->SelfPath();
  if (!self) return fail(s.Box.get(), logger, err, FailKind::Kept, self.error());

  auto machine = env.NewMachine(logger, *self);
  const base::Context ctx = base::Context::Background();
  auto inv = machine->Inventory(ctx);
  if (inv && machine->PrepareDir(inv->Dir)) (void)log->Open(joined(inv->Dir, "quorvane-setup.log"));
  if (log->Path().empty()) {
    const std::string path = winsetup::TimedLogPath(env.Session->TempDir(), "quorvane-setup", env.Clock->Now());
    if (auto opened = log->Open(path); !opened) say(err, "setup log: " + opened.error().Message());
  }

  winsetup::Deps d{.Payload = std::move(payload), .Sys = machine.get(), .AllowDowngrade = allow_downgrade,
                   .Env = env.Config, .Logger = &logger};
  d.EnsureConfig = [&](const std::string& config) { return ensureConfig(config, logger, env); };
  if (s.Box) {
    d.OnStep = [box = s.Box.get()](winsetup::Step step, double fraction) {
      box->Begin(kStepKeys.at(static_cast<std::size_t>(step)), fraction);
    };
  }
  if (auto me = winsetup::selfFile(base::PathFromUTF8(*self)); me) {
    d.Payload.Files.push_back(std::move(*me));
  } else {
    logger.Warn("the setup is not copied into the program folder", {{"error", me.error()}});
  }
  // A program cannot replace itself while it runs.
  if (inv && winsetup::sameFile(*self, joined(inv->Dir, "quorvane-setup.exe"))) {
    std::erase_if(d.Payload.Files, [](const winsetup::File& f) { return f.Name == "quorvane-setup.exe"; });
  }

  winsetup::RunOutcome out = winsetup::Run(ctx, std::move(d));
  if (out.Err) {
    const auto* failure = winsetup::FailureOf(*out.Err);
    return fail(s.Box.get(), logger, err, failure ? failure->Kind : FailKind::Broken, *out.Err);
  }
  logger.Info("setup finished",
              {{"result", winsetup::RunResultName(out.Result)}, {"dir", out.Dir}, {"config", out.Config}});
  if (s.Box) {
    std::string url = winsetup::WebURLOf(out.Config, env.Config);
    if (!env.WaitWeb(url, std::chrono::seconds(20))) {
      const std::string loopback = winsetup::LoopbackURL(url);
      if (loopback != url && env.WaitWeb(loopback, std::chrono::seconds(1))) {
        url = loopback;
      } else {
        logger.Warn("the web UI does not answer yet", {{"url", url}});
      }
    }
    // The text says the browser opens only once it has.
    const auto result = static_cast<std::size_t>(out.Result);
    if (auto opened = winsetup::OpenAsShellUser(*env.Session, *env.Known, url); opened) {
      logger.Info("web UI opened", {{"url", url}});
      s.Box->Finish(kResultKeys.at(result), "");
    } else {
      logger.Warn("browser not opened", {{"url", url}, {"error", opened.error()}});
      s.Box->Finish(kNoBrowserKeys.at(result), url);
    }
    s.Box->Wait();
  }
  log->Close();
  return 0;
}

int runUninstall(Env& env, bool silent, std::FILE* err) {
  auto log = std::make_shared<winsetup::Log>();
  const logging::Logger logger(logging::Level::Info, logging::Format::Text, log, *env.Clock);
  Started s;
  start(s, env, silent, err, log, logger);
  if (!s.Ok) return 1;
  // The program folder is about to disappear.
  const std::string path = winsetup::TimedLogPath(env.Session->TempDir(), "quorvane-uninstall", env.Clock->Now());
  if (auto opened = log->Open(path); !opened) say(err, "uninstall log: " + opened.error().Message());
  logger.Info("uninstall", {{"version", env.Version}, {"silent", silent}});
  if (s.Box) s.Box->Begin("winsetup.removing", 0.9);

  auto machine = env.NewMachine(logger, "");
  auto inv = machine->Inventory(base::Context::Background());
  Result<void> removed = inv ? Result<void>(Ok()) : Result<void>(inv.error());
  if (inv) {
    logger.Info("inventory", {{"dir", inv->Dir},
                              {"service", inv->ServicePresent},
                              {"service_exe", inv->ServiceExe},
                              {"config", winsetup::ConfigPath(*inv)},
                              {"apps_dir", inv->AppsDir}});
    removed = env.Remove(logger, *inv);
  }
  if (removed) {
    logger.Info("uninstall finished");
    if (s.Box) {
      s.Box->Finish("winsetup.removed", "");
      s.Box->Wait();
    }
    log->Close();
    return 0;
  }
  logger.Error("uninstall failed", {{"error", removed.error()}});
  say(err, removed.error().Message());
  if (s.Box) {
    s.Box->Fail("winsetup.failed_remove");
    s.Box->Wait();
  }
  log->Close();
  return 1;
}

// The eight steps of an install with made-up pauses.
void play(Window& box, bool failing, const std::function<void(std::chrono::milliseconds)>& pause) {
  using std::chrono::milliseconds;
  constexpr std::array<std::pair<double, milliseconds>, 8> kSteps = {{
      {0.05, milliseconds(500)},
      {0.4, milliseconds(1500)},
      {0.55, milliseconds(1200)},
      {0.55, milliseconds(1500)},
      {0.65, milliseconds(600)},
      {0.75, milliseconds(800)},
      {0.95, milliseconds(3000)},
      {1.0, milliseconds(400)},
  }};
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    box.Begin(kStepKeys.at(i), kSteps.at(i).first);
    pause(kSteps.at(i).second);
    if (failing && kStepKeys.at(i) == "winsetup.starting") {
      box.Fail("winsetup.failed_back");
      return;
    }
  }
  box.Finish("winsetup.updated", "");
}

int runDemo(Env& env, const std::string& lang, bool uninstall, bool failing, std::FILE* err) {
  const logging::Logger logger = logging::Logger(logging::Level::Info, logging::Format::Text,
                                                 std::make_shared<streamWriter>(err), *env.Clock)
                                     .With({{"component", std::string(kProgram)}});
  auto box = env.OpenWindow(lang, [logger] { logger.Info("the log would open here"); });
  if (!box) {
    logger.Error("box failed", {{"error", box.error()}});
    return 1;
  }
  auto pause = [&env](std::chrono::milliseconds d) { (void)base::Sleep(base::Context::Background(), *env.Clock, d); };
  if (uninstall) {
    (*box)->Begin("winsetup.removing", 0.9);
    pause(std::chrono::milliseconds(2500));
    if (failing) {
      (*box)->Fail("winsetup.failed_remove");
    } else {
      (*box)->Finish("winsetup.removed", "");
    }
  } else {
    play(**box, failing, pause);
  }
  (*box)->Wait();
  return 0;
}

}  // namespace

std::string defaultConfig(std::string_view addr) {
  constexpr std::string_view kLines[] = {
      "# Quorvane server configuration, written by the setup.",
      "# Every setting with its default: config.example.yaml in this folder.",
      "# Relative paths resolve against this folder. On its first start the server adds",
      "# server.master_key, which encrypts the secrets in the database: back up this file",
      "# together with quorvane.db and the data folder.",
      "",
      "server:",
  };
  std::string out;
  for (std::string_view line : kLines) out += std::string(line) + "\r\n";
  out += "  http_addr: \"" + std::string(addr) + "\"\r\n";
  return out;
}

winsetup::EnsureOutcome ensureConfig(const std::string& path, const logging::Logger& log, Env& env) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(base::PathFromUTF8(path), ec);
  if (!ec && status.type() != std::filesystem::file_type::not_found) return {};
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return {.Err = Error("stat " + path + ": " + ec.message())};
  }
  constexpr std::string_view kDefault = "127.0.0.1:443", kInstead = "127.0.0.1:8443";
  std::string addr(kDefault);
  if (auto taken = env.Bindable(kDefault); !taken) {
    if (env.Bindable(kInstead)) {
      log.Warn("the default address of the web UI is taken, a new configuration takes another one",
               {{"default", kDefault}, {"error", taken.error()}, {"held_by", env.HeldBy(log, kDefault)},
                {"instead", kInstead}});
      addr = kInstead;
    }
  }
  auto written = base::WriteFileAtomic(base::PathFromUTF8(path), defaultConfig(addr), base::FileMode::OwnerOnly);
  if (!written) return {.Created = true, .Err = written.error()};
  return {.Created = true};
}

int run(std::span<const std::string> args, std::FILE* out, std::FILE* err, Env& env) {
  cli::FlagSet flags(std::string(kProgram), err);
  bool version = false, silent = false, uninstall = false, allow_downgrade = false, demo = false, demo_fail = false;
  std::string lang;
  flags.BoolVar(&version, "version", false, "print the version and exit");
  flags.BoolVar(&silent, "silent", false,
                "run without a window and without opening the web UI; the exit code and the setup log tell the outcome");
  flags.BoolVar(&uninstall, "uninstall", false,
                "remove Quorvane completely: service, program folder with configuration, master key, database, data "
                "folder and logs, Apps & Features entry, shortcut");
  flags.BoolVar(&allow_downgrade, "allow-downgrade", false, "replace a newer installation with this version");
  flags.BoolVar(&demo, "demo", false, "show the box with a made-up run; changes nothing on this machine");
  flags.BoolVar(&demo_fail, "demo-fail", false, "like --demo, ending in the failed state");
  flags.StringVar(&lang, "lang", "", "with --demo: `de` or en instead of the user's language");
  if (!flags.Parse(args)) return 2;
  if (!flags.Args().empty()) {
    say(err, "unexpected argument " + base::Quote(flags.Args().front()));
    return 2;
  }
  if (version) {
    std::fputs(fmt::format("{} {}\n", kProgram, env.Version).c_str(), out);
    std::fflush(out);
    return 0;
  }
  if (demo || demo_fail) return runDemo(env, lang, uninstall, demo_fail, err);
  if (uninstall) return runUninstall(env, silent, err);
  auto tree = env.PayloadTree();
  if (!tree) {
    say(err, tree.error().Message());
    return 1;
  }
  auto payload = winsetup::loadPayload(*tree, env.Version);
  if (!payload) {
    say(err, payload.error().Message());
    return 1;
  }
  return install(env, std::move(*payload), silent, allow_downgrade, err);
}

}  // namespace quorvane::setupcmd
