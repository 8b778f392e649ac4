#include "selfupdate/manager.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "logging/logging.h"
#include "netdiag/netdiag.h"

namespace quorvane::selfupdate {

namespace {

constexpr base::Duration kDefaultInterval = std::chrono::hours(6);
constexpr base::Duration kFirstTick = std::chrono::seconds(60);
constexpr base::Duration kTickEvery = std::chrono::minutes(10);
constexpr base::Duration kConfirmAfter = std::chrono::seconds(120);
constexpr base::Duration kCheckLimit = std::chrono::seconds(60);
constexpr base::Duration kInstallLimit = std::chrono::seconds(600);
constexpr base::Duration kRestartAfter = std::chrono::seconds(2);
constexpr base::Duration kSignedRetry = std::chrono::minutes(10);


// The host of an address, without scheme, port or path.
std::string hostOf(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (url.starts_with('[')) return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

// What the operator can do about a failed check, by the failure's class.
std::string hintFor(std::string_view problem, std::string_view host) {
  const std::string h(host);
  struct hint {
    std::string_view problem;
    std::string text;
  };
  const std::array hints{
      hint{"dns", "the server cannot resolve " + h +
                      " and probably has no direct internet access: set the proxy (proxy.url in config.yaml or the "
                      "Settings tab of the console window, or HTTPS_PROXY) or allow DNS and HTTPS to " +
                      h},
      hint{"tls", "the certificate of " + h +
                      " is not trusted, usually because a firewall or proxy inspects TLS: exempt " + h +
                      " from inspection or trust its CA on this server"},
      hint{"proxy",
           "the proxy cannot be reached or refused the connection: check its address and port (proxy.url or "
           "HTTPS_PROXY)"},
      hint{"connect", "the connection to " + h +
                          " on port 443 was refused or the network is unreachable: check the firewall, or set a "
                          "proxy (proxy.url or HTTPS_PROXY)"},
      hint{"timeout", h + " did not answer in time, a firewall probably drops the connection: allow HTTPS to " + h +
                          " or set a proxy (proxy.url or HTTPS_PROXY)"},
  };
  for (const auto& e : hints) {
    if (e.problem == problem) return e.text;
  }
  return "";
}

// Only a lower-case http or https address is shown as a link.
bool linkable(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

std::shared_ptr<const logging::Logger> orDefault(std::shared_ptr<const logging::Logger> log) {
  if (log) return log;
  return logging::New("info", "text");
}

}  // namespace

Error ErrNotConfigured() { return Error("the update feed is not configured"); }

Outcome Updates::Check(const base::Context&) { return {Status(), Error("self-update is disabled")}; }
Outcome Updates::Install(const base::Context& ctx) { return Check(ctx); }

Manager::Manager(Options options)
    : opts_(std::move(options)),
      at_(opts_.Updater && !opts_.Updater->Program().empty()
              ? Installation{.Program = opts_.Updater->Program(), .Clock = opts_.Clock}
              : Installation{.Program = ProgramPath(), .Clock = opts_.Clock}),
      log_(orDefault(std::move(opts_.Logger))),
      life_(base::Context::Background()) {
  auto [life, end] = base::WithCancel(base::Context::Background());
  life_ = std::move(life);
  endLife_ = std::move(end);
  if (opts_.Tasks == nullptr) {
    ownTasks_.emplace();
    opts_.Tasks = &*ownTasks_;
  }
  if (opts_.Interval < base::Duration(1)) opts_.Interval = kDefaultInterval;
  base::MutexLock l(mu_);
  status_.Mode = opts_.Mode;
  status_.Container = opts_.Container;
  status_.Enabled = opts_.Mode != "off" && !opts_.Container && configured();
  status_.FeedURL = opts_.Updater ? opts_.Updater->ChannelURL(opts_.Current) : "";
  status_.Window = opts_.Window.String();
  status_.Interval = opts_.Interval;
  status_.Current = opts_.Current;
  status_.Major = std::max<std::int64_t>(1, MajorOf(opts_.Current));
}

Manager::~Manager() {
  endLife_();
  // The own group joins here; a group of the server's is joined by the
  // server after its context ended.
  ownTasks_.reset();
}

std::unique_ptr<Manager> NewManager(Options options) { return std::make_unique<Manager>(std::move(options)); }

selfupdate::Status StatusOf(const Manager* m) {
  if (m == nullptr) return selfupdate::Status{};
  return m->Status();
}

std::string Manager::blockedLocked() const {
  if (opts_.Container) return "container";
  if (!IsRelease(opts_.Current)) return "dev_build";
  if (!opts_.Restart) return "no_service";
  if (!status_.Latest.empty() && status_.Latest == skippedVersion(at_)) return "rolled_back";
  if (!writable_) writable_ = WritableAt(at_.Program).has_value();
  if (!*writable_) return "not_writable";
  return "";
}

selfupdate::Status Manager::statusLocked() const {
  selfupdate::Status s = status_;
  s.Blocked = blockedLocked();
  return s;
}

selfupdate::Status Manager::Status() const {
  base::MutexLock l(mu_);
  return statusLocked();
}

void Manager::write(const std::vector<deferred>& lines) const {
  for (const auto& line : lines) line(*log_);
}

std::optional<selfupdate::NextMajor> Manager::nextMajor(const Manifest& m) const {
  if (!m.NextMajor || !IsRelease(m.NextMajor->Version)) return std::nullopt;
  if (MajorOf(m.NextMajor->Version) <= std::max<std::int64_t>(1, MajorOf(opts_.Current))) return std::nullopt;
  selfupdate::NextMajor n = *m.NextMajor;
  if (!linkable(n.InfoURL)) n.InfoURL = BuiltInPortal();
  return n;
}

Outcome Manager::Check(const base::Context& ctx) {
  selfupdate::Status st = Status();
  if (!st.Enabled) return {std::move(st), Error("self-update is disabled")};
  auto release = opts_.Updater->Check(ctx, opts_.Current);

  std::vector<deferred> lines;
  Outcome out;
  {
    base::MutexLock l(mu_);
    status_.Checked = opts_.Clock->Now();
    if (!release) {
      // The previous offer stays; only the error is new.
      status_.Error = release.error().Message();
      return {statusLocked(), std::move(release).error()};
    }
    status_.Error.clear();
    if (!release->MajorMismatch) signed_ = release->Signed;

    std::optional<Release> offer;
    if (release->Next) {
      offer = Release{.Manifest = *release->Next, .Available = true, .CrossMajor = true};
    } else if (!release->MajorMismatch && release->Available) {
      offer = *release;
      offer->Next.reset();
    }
    status_.NextMajor.reset();
    const std::string current = opts_.Current;
    if (offer) {
      rel_ = offer;
      status_.Latest = offer->Manifest.Version;
      status_.Notes = offer->Manifest.Notes;
      status_.Available = true;
      if (offer->CrossMajor && offer->Manifest.Version != seenNext_) {
        seenNext_ = offer->Manifest.Version;
        lines.emplace_back([current, next = seenNext_](const logging::Logger& log) {
          log.Info("a new major version is available; it is installed like any update",
                   {{"current", current}, {"next", next}});
        });
      }
    } else if (release->MajorMismatch) {
      rel_.reset();
      status_.Latest.clear();
      status_.Notes.clear();
      status_.Available = false;
      if (release->Manifest.Version != seenMismatch_) {
        seenMismatch_ = release->Manifest.Version;
        lines.emplace_back([current, offered = seenMismatch_, channel = status_.FeedURL](const logging::Logger& log) {
          log.Warn("self-update: the feed offers a release of another major version; it is not installed",
                   {{"current", current}, {"offered", offered}, {"channel", channel}});
        });
      }
    } else {
      rel_ = *release;
      status_.Latest = release->Manifest.Version;
      status_.Notes = release->Manifest.Notes;
      status_.Available = false;
    }
    if (!(offer && offer->CrossMajor) && !release->MajorMismatch) {
      status_.NextMajor = nextMajor(release->Manifest);
      if (status_.NextMajor && status_.NextMajor->Version != seenNext_) {
        seenNext_ = status_.NextMajor->Version;
        lines.emplace_back([current, next = *status_.NextMajor](const logging::Logger& log) {
          log.Info("a new major version is available; it is not installed automatically",
                   {{"current", current}, {"next_major", next.Version}, {"info", next.InfoURL}});
        });
      }
    }
    out.Status = statusLocked();
  }
  write(lines);
  return out;
}

Outcome Manager::Install(const base::Context& ctx) {
  Outcome checked = Check(ctx);
  if (checked.Err || !checked.Status.Available) return checked;
  return install(ctx, false);
}

Outcome Manager::install(const base::Context& ctx, bool automatic) {
  Release rel;
  {
    base::MutexLock l(mu_);
    if (installing_ || !status_.Installed.empty() || !rel_ || !rel_->Available) return {statusLocked(), {}};
    const bool fits = rel_->CrossMajor ? MajorOf(rel_->Manifest.Version) > status_.Major
                                       : !rel_->Manifest.MajorMismatch(status_.Major);
    if (!fits) {
      return {statusLocked(), Error("release " + rel_->Manifest.Version +
                                    " belongs to another major version than " + opts_.Current)};
    }
    installing_ = true;
    rel = *rel_;
  }
  const std::string& to = rel.Manifest.Version;
  // The swap records the pending update before it swaps: an update whose
  // record cannot be written is not installed.
  auto applied = opts_.Updater->Apply(ctx, opts_.Program, rel.Manifest, opts_.Current);
  Outcome out;
  {
    base::MutexLock l(mu_);
    installing_ = false;
    if (!applied) {
      status_.Error = "install " + to + ": " + applied.error().Message();
      return {statusLocked(), std::move(applied).error()};
    }
    status_.Error.clear();
    status_.Installed = to;
    status_.Restarting = static_cast<bool>(opts_.Restart);
    out.Status = statusLocked();
  }
  log_->Warn("self-update installed", {{"from", opts_.Current},
                                       {"to", to},
                                       {"automatic", automatic},
                                       {"restart", static_cast<bool>(opts_.Restart)}});
  if (opts_.Audit) opts_.Audit(ctx, opts_.Current, to, automatic);
  if (opts_.Restart) restartLater();
  return out;
}

void Manager::restartLater() {
  // The caller's answer goes out before the program stops.
  opts_.Tasks->Go([life = life_, clock = opts_.Clock, restart = opts_.Restart] {
    if (base::Sleep(life, *clock, kRestartAfter)) restart();
  });
}

void Manager::confirm() {
  auto confirmed = selfupdate::Confirm(at_, opts_.Current);
  if (!confirmed) {
    log_->Warn("self-update: could not confirm the update", {{"error", confirmed.error()}});
  } else if (*confirmed) {
    log_->Info("self-update completed; the new version runs healthy", {{"version", opts_.Current}});
  }
}

base::Time Manager::readyAt(base::Time now) {
  if (opts_.Delay <= base::Duration(0)) return base::Time{};
  std::optional<quorvane::Error> failed;
  base::Time ready;
  {
    base::MutexLock l(mu_);
    if (base::IsZero(since_) || since_ > now) {
      auto since = runsSince(at_, opts_.Current, now);
      if (since) {
        since_ = *since;
      } else {
        since_ = now;
        failed = std::move(since).error();
      }
    }
    ready = base::Plus(since_, opts_.Delay);
  }
  if (failed) {
    log_->Warn("self-update: could not record since when this version runs; the wait counts from this start",
               {{"error", *failed}});
  }
  return ready;
}

void Manager::tick(const base::Context& ctx) {
  base::Time checked;
  base::Duration interval;
  {
    base::MutexLock l(mu_);
    checked = status_.Checked;
    interval = opts_.Interval;
  }
  const base::Time now = opts_.Clock->Now();
  // A clock that went back counts as a passed interval, so checks go on.
  const bool due = base::IsZero(checked) || now < checked || now - checked >= interval;
  if (due) {
    auto [limited, cancel] = base::WithTimeout(ctx, kCheckLimit);
    Outcome checkedNow = Check(limited);
    cancel();
    if (checkedNow.Err) {
      const std::string problem = netdiag::ProblemOf(*checkedNow.Err);
      const std::string base = opts_.Updater ? opts_.Updater->FeedURL() : "";
      std::string proxy = netdiag::ProxyFor(base);
      if (proxy.empty()) proxy = "none (direct connection)";
      log_->Warn("self-update check failed", {{"problem", problem},
                                              {"hint", hintFor(problem, hostOf(base))},
                                              {"proxy", proxy},
                                              {"error", *checkedNow.Err}});
      return;
    }
    if (checkedNow.Status.Available) {
      log_->Info("a newer release is available", {{"current", opts_.Current},
                                                  {"latest", checkedNow.Status.Latest},
                                                  {"mode", checkedNow.Status.Mode}});
    }
  }
  selfupdate::Status st = Status();
  if (st.Mode != "auto" || !st.Available || !st.Installed.empty()) return;
  if (!opts_.Window.Contains(opts_.Clock->Now())) return;
  if (!st.Blocked.empty()) {
    if (due) log_->Info("self-update: automatic install held back", {{"reason", st.Blocked}, {"latest", st.Latest}});
    return;
  }
  const base::Time ready = readyAt(opts_.Clock->Now());
  if (opts_.Clock->Now() < ready) {
    bool first = false;
    {
      base::MutexLock l(mu_);
      first = waitLogged_ != status_.Latest;
      waitLogged_ = status_.Latest;
    }
    if (first) log_->Info("self-update: the new release waits after the last update", {{"latest", st.Latest}, {"until", ready}});
    return;
  }
  auto [limited, cancel] = base::WithTimeout(ctx, kInstallLimit);
  Outcome installed = install(limited, true);
  cancel();
  if (installed.Err) {
    log_->Error("self-update: automatic install failed", {{"latest", st.Latest}, {"error", *installed.Err}});
  }
}

void Manager::Run(const base::Context& ctx) {
  // The delayed restart ends with the loop's context too.
  auto endWithLoop = ctx.OnDone([end = endLife_] { end(); });
  const base::Clock& clock = *opts_.Clock;
  const base::Time start = clock.Now();
  const bool enabled = Status().Enabled;
  constexpr base::Time kNever = base::Time::max();
  base::Time confirmAt = base::Plus(start, kConfirmAfter);
  base::Time firstTick = enabled ? base::Plus(start, kFirstTick) : kNever;
  base::Time ticker = enabled ? base::Plus(start, kTickEvery) : kNever;
  if (enabled && opts_.Mode == "auto" && opts_.Restart && IsRelease(opts_.Current)) (void)readyAt(start);
  bool confirmed = false;
  base::Notifier wake;
  auto wakeAtEnd = ctx.OnDone([&wake] { wake.Signal(); });
  base::Time last = start;
  while (!ctx.Done()) {
    const base::Time now = clock.Now();
    if (now < last) {
      // The clock went back: the timers keep their distance to now rather
      // than wait until the clock is where it was.
      const auto back = last - now;
      for (base::Time* t : {&confirmAt, &firstTick, &ticker}) {
        if (*t != kNever) *t -= back;
      }
    }
    last = now;
    base::Time deadline = std::min(firstTick, ticker);
    if (!confirmed) deadline = std::min(deadline, confirmAt);
    // A loop without checks ends once it confirmed.
    if (deadline == kNever) return;
    if (now < deadline) {
      clock.SleepUntil(wake, deadline);
      continue;
    }
    if (!confirmed && now >= confirmAt) {
      confirmed = true;
      confirm();
    }
    if (now >= firstTick || now >= ticker) {
      // The first tick fires once; the ticker keeps its rhythm and drops
      // the beats a long stall missed.
      firstTick = kNever;
      while (ticker <= now) ticker = base::Plus(ticker, kTickEvery);
      tick(ctx);
    }
  }
}

Result<SignedManifest> Manager::Signed(const base::Context& ctx) {
  if (!configured()) return ErrNotConfigured();
  {
    base::MutexLock l(mu_);
    if (signed_) return *signed_;
    if (signedErr_ && opts_.Clock->Now() - signedTried_ < kSignedRetry) return *signedErr_;
  }
  auto release = opts_.Updater->Check(ctx, opts_.Current);
  std::optional<quorvane::Error> failed;
  if (!release) {
    failed = std::move(release).error();
  } else if (release->MajorMismatch) {
    failed = Error("the feed offers " + release->Manifest.Version + ", another major version");
  }
  base::MutexLock l(mu_);
  signedTried_ = opts_.Clock->Now();
  signedErr_ = failed;
  if (failed) return *failed;
  if (!signed_) signed_ = release->Signed;
  return *signed_;
}

Result<SignedManifest> Manager::VerifySigned(std::string_view raw, std::string_view bundle) {
  if (!configured()) return ErrNotConfigured();
  return opts_.Updater->VerifyKept(raw, bundle);
}

Result<std::string> Manager::FetchFrom(const base::Context& ctx, std::string_view os, std::string_view arch,
                                       std::string_view name, const Manifest& manifest) {
  if (!configured()) return ErrNotConfigured();
  return opts_.Updater->Fetch(ctx, os, arch, name, manifest);
}

Result<FetchedProgram> Manager::FetchProgram(const base::Context& ctx, std::string_view os, std::string_view arch,
                                             std::string_view name) {
  if (!configured()) return ErrNotConfigured();
  std::optional<Manifest> manifest;
  {
    base::MutexLock l(mu_);
    if (rel_) manifest = rel_->Manifest;
  }
  if (!manifest) {
    QV_ASSIGN_OR_RETURN(Release release, opts_.Updater->Check(ctx, opts_.Current));
    if (release.MajorMismatch) return Error("the feed offers " + release.Manifest.Version + ", another major version");
    manifest = std::move(release.Manifest);
  }
  QV_ASSIGN_OR_RETURN(std::string bytes, opts_.Updater->Fetch(ctx, os, arch, name, *manifest));
  return FetchedProgram{.Bytes = std::move(bytes), .Version = manifest->Version};
}

bool InContainer() {
  const char* flag = std::getenv("QUORVANE_CONTAINER");
  if (flag != nullptr && std::string_view(flag) == "1") return true;
  std::error_code ec;
  return std::filesystem::exists("/.dockerenv", ec) || std::filesystem::exists("/run/.containerenv", ec);
}

}  // namespace quorvane::selfupdate
