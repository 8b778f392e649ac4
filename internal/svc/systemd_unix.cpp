#include "svc/systemd.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"

namespace quorvane::svc {
namespace {

// The write end of the pipe the stop signals report to; -1 while no run waits.
std::atomic<int> g_stop_fd{-1};

void onStopSignal(int) {
  int fd = g_stop_fd.load();
  if (fd >= 0) {
    char b = 1;
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
  }
}

// SIGINT and SIGTERM handlers for the length of one run.
class stopSignals {
 public:
  static Result<std::unique_ptr<stopSignals>> Install() {
    std::unique_ptr<stopSignals> s(new stopSignals);
    if (::pipe2(s->fds_, O_CLOEXEC) != 0) return Error("run service: pipe: " + base::ErrnoText(errno));
    int none = -1;
    if (!g_stop_fd.compare_exchange_strong(none, s->fds_[1])) {
      return Error("run service: the service of this process is already running");
    }
    s->owner_ = true;
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &s->old_int_);
    ::sigaction(SIGTERM, &sa, &s->old_term_);
    return s;
  }
  stopSignals(const stopSignals&) = delete;
  stopSignals& operator=(const stopSignals&) = delete;
  ~stopSignals() {
    if (owner_) {
      ::sigaction(SIGINT, &old_int_, nullptr);
      ::sigaction(SIGTERM, &old_term_, nullptr);
      g_stop_fd.store(-1);
    }
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Blocks until a stop signal arrives or ctx ends.
  void Wait(const base::Context& ctx) {
    int w = fds_[1];
    auto reg = ctx.OnDone([w] {
      char b = 1;
      ssize_t n = ::write(w, &b, 1);
      (void)n;
    });
    char b;
    while (::read(fds_[0], &b, 1) < 0 && errno == EINTR) {
    }
    reg.Reset();
  }

 private:
  stopSignals() = default;
  int fds_[2] = {-1, -1};
  bool owner_ = false;
  struct sigaction old_int_{};
  struct sigaction old_term_{};
};

bool validUnitName(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
              c == '-' || c == '_' || c == '.' || c == '@';
    if (!ok) return false;
  }
  return name.front() != '.' && name.front() != '-';
}

// A free-text value: control characters become blanks; specifiers are kept
// literal.
std::string unitText(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += ' ';
    else if (c == '%') out += "%%";
    else out += c;
  }
  std::string trimmed(base::TrimSpace(out));
  // A trailing backslash would join the next line.
  while (!trimmed.empty() && trimmed.back() == '\\') trimmed.pop_back();
  return trimmed;
}

// A path value, which systemd takes verbatim apart from specifiers.
Result<std::string> unitPath(std::string_view key, std::string_view v) {
  bool representable = !v.empty() && v.front() == '/' && base::TrimSpace(v) == v && v.back() != '\\' &&
                       base::ValidUTF8(v);
  for (char c : v) representable = representable && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
  if (!representable) return Error(fmt::format("{} {} cannot be written into a unit file", key, base::Quote(v)));
  std::string out;
  for (char c : v) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

std::string hexEscape(unsigned char c) { return fmt::format("\\x{:02x}", c); }

class systemdService final : public Service {
 public:
  systemdService(SystemdOptions options, Program& program, Config config)
      : options_(std::move(options)), program_(program), config_(std::move(config)) {}

  Result<void> Run(const base::Context& ctx) override {
    QV_ASSIGN_OR_RETURN(auto signals, stopSignals::Install());
    QV_RETURN_IF_ERROR(program_.Start());
    signals->Wait(ctx);
    return program_.Stop();
  }

  Result<void> Install(const base::Context& ctx) override {
    QV_ASSIGN_OR_RETURN(std::string program, executable());
    QV_ASSIGN_OR_RETURN(std::string text, SystemdUnit(config_, program));
    if (installed()) return AlreadyExists(config_.Name);
    QV_RETURN_IF_ERROR(base::WriteFileAtomic(unitFile(), text, base::FileMode::OwnerOnly));
    auto enabled = systemctl(ctx, {"daemon-reload"});
    if (enabled) enabled = systemctl(ctx, {"enable", unitName()});
    if (!enabled) {
      // Leave no unit behind that the service manager half knows.
      std::error_code ec;
      std::filesystem::remove(unitFile(), ec);
      (void)systemctl(ctx, {"daemon-reload"});
      return enabled;
    }
    return Ok();
  }

  Result<void> Uninstall(const base::Context& ctx) override {
    if (!installed()) return NotInstalled(config_.Name);
    QV_RETURN_IF_ERROR(systemctl(ctx, {"disable", unitName()}));
    std::error_code ec;
    std::filesystem::remove(unitFile(), ec);
    if (ec) return Error("remove " + base::Quote(unitFile().string()) + ": " + ec.message());
    return systemctl(ctx, {"daemon-reload"});
  }

  Result<void> Start(const base::Context& ctx) override { return control(ctx, "start"); }
  Result<void> Stop(const base::Context& ctx) override { return control(ctx, "stop"); }
  Result<void> Restart(const base::Context& ctx) override { return control(ctx, "restart"); }

  Result<State> Status(const base::Context& ctx) override {
    if (!installed()) return NotInstalled(config_.Name);
    // is-active answers inactive units with a non-zero exit; its word counts.
    QV_ASSIGN_OR_RETURN(base::CommandResult result, run(ctx, {"is-active", unitName()}));
    std::string_view word = base::TrimSpace(result.Output);
    if (word == "active" || word == "reloading") return State::Running;
    if (word == "inactive" || word == "failed") return State::Stopped;
    return State::Unknown;
  }

 private:
  std::string unitName() const { return config_.Name + ".service"; }
  std::filesystem::path unitFile() const { return options_.UnitDir / unitName(); }

  bool installed() const {
    struct stat st{};
    return ::lstat(unitFile().c_str(), &st) == 0;
  }

  Result<std::string> executable() const {
    if (!options_.Executable.empty()) return options_.Executable;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error("find the running program: " + ec.message());
    return self.string();
  }

  Result<void> control(const base::Context& ctx, std::string_view action) {
    if (!installed()) return NotInstalled(config_.Name);
    return systemctl(ctx, {std::string(action), unitName()});
  }

  Result<base::CommandResult> run(const base::Context& ctx, std::vector<std::string> args) const {
    base::Command cmd{.Env = options_.Env, .Timeout = options_.Timeout};
    cmd.Args.push_back(options_.Systemctl);
    cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
    return base::RunCommand(ctx, cmd);
  }

  Result<void> systemctl(const base::Context& ctx, std::vector<std::string> args) const {
    std::string what = "systemctl " + base::Join(args, " ");
    auto result = run(ctx, std::move(args));
    if ((!result || result->ExitCode != 0) && !SystemdRuns(options_)) {
      // systemctl's own words ("System has not been booted with systemd")
      // leave the reader guessing what to do instead.
      return Error("systemd does not run on this host (" + what + " failed)").Tag(ErrNoServiceManager);
    }
    if (!result) return Wrap(what, std::move(result).error());
    if (result->ExitCode != 0) {
      std::string out(base::TrimSpace(result->Output));
      std::string status = result->Signal != 0 ? fmt::format("signal {}", result->Signal)
                                               : fmt::format("exit status {}", result->ExitCode);
      return Error(what + ": " + status + (out.empty() ? "" : ": " + out));
    }
    return Ok();
  }

  SystemdOptions options_;
  Program& program_;
  Config config_;
};

class systemdRunner final : public Runner {
 public:
  explicit systemdRunner(SystemdOptions options) : options_(std::move(options)) {}

  Result<std::unique_ptr<Service>> New(Program& program, const Config& config) override {
    // The name becomes a file name in the unit folder.
    if (!validUnitName(config.Name)) return Error("invalid service name " + base::Quote(config.Name));
    return std::unique_ptr<Service>(std::make_unique<systemdService>(options_, program, config));
  }

  std::string Platform() const override { return "linux-systemd"; }

 private:
  SystemdOptions options_;
};

}  // namespace

std::string SystemdWord(std::string_view word, bool program) {
  bool quote = word.empty();
  std::string body;
  auto escaped = [&](std::string_view text) {
    body += text;
    quote = true;
  };
  std::string_view rest = word;
  while (!rest.empty()) {
    auto rune = base::DecodeUTF8(rest);
    std::size_t size = rune ? rune->Size : 1;
    auto c = static_cast<unsigned char>(rest.front());
    if (!rune) {
      escaped(hexEscape(c));
    } else if (size > 1) {
      body.append(rest.substr(0, size));
    } else if (c == '\n') {
      escaped("\\n");
    } else if (c == '\t') {
      escaped("\\t");
    } else if (c == '\r') {
      escaped("\\r");
    } else if (c < 0x20 || c == 0x7f) {
      escaped(hexEscape(c));
    } else if (c == '"') {
      escaped("\\\"");
    } else if (c == '\\') {
      escaped("\\\\");
    } else if (c == ' ' || c == '\'' || c == ';') {
      escaped(std::string_view(rest.data(), 1));
    } else if (c == '%') {
      body += "%%";
    } else if (c == '$' && !program) {
      body += "$$";
    } else {
      body += static_cast<char>(c);
    }
    rest.remove_prefix(size);
  }
  return quote ? "\"" + body + "\"" : body;
}

Result<std::string> SystemdUnit(const Config& config, std::string_view program) {
  if (program.empty() || program.front() != '/') {
    return Error("program path " + base::Quote(program) + " is not absolute");
  }
  std::vector<std::string_view> words{program};
  words.insert(words.end(), config.Arguments.begin(), config.Arguments.end());
  std::string exec;
  for (std::size_t i = 0; i < words.size(); i++) {
    // No argument can carry a NUL byte to the program.
    if (words[i].find('\0') != std::string_view::npos) {
      return Error("argument " + base::Quote(words[i]) + " cannot be passed to a program");
    }
    if (i > 0) exec += ' ';
    exec += SystemdWord(words[i], i == 0);
  }
  std::string text = "[Unit]\nDescription=" + unitText(config.Description) + "\n";
  if (config.RestartOnFailure) text += "StartLimitIntervalSec=0\n";
  // A service gets a soft limit of 1024 open files by default; the server's
  // listeners hold a connection per agent, and the program raises its soft
  // limit to this hard one at start.
  text += "\n[Service]\nExecStart=" + exec + "\nLimitNOFILE=65536\n";
  if (config.RestartOnFailure) text += "Restart=on-failure\nRestartSec=10\n";
  if (!config.WorkingDirectory.empty()) {
    QV_ASSIGN_OR_RETURN(std::string dir, unitPath("working folder", config.WorkingDirectory));
    text += "WorkingDirectory=" + dir + "\n";
  }
  text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

std::unique_ptr<Runner> NewSystemdRunner(SystemdOptions options) {
  return std::make_unique<systemdRunner>(std::move(options));
}

bool SystemdRuns(const SystemdOptions& options) {
  std::error_code ec;
  return std::filesystem::is_directory(options.RuntimeDir, ec);
}

}  // namespace quorvane::svc
