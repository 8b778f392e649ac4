#include "e2e.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "httpd/pki_testing.h"
#include "next_build.h"
#include "peers/peer.h"
#include "selfupdate/selfupdate.h"
#include "updatesig/updatesig.h"
#include "updatesig/updatesig_testing.h"
#include "version/version.h"

namespace quorvane::selfupdate::e2e {

namespace {

using namespace std::chrono_literals;

constexpr const char* kNamespaceVar = "QV_SELFUPDATE_E2E_DIR";
constexpr const char* kBundlePath = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kUnitDir = "/etc/systemd/system";

Result<std::string> Run(std::vector<std::string> args, std::chrono::seconds limit = 120s) {
  QV_ASSIGN_OR_RETURN(auto r, base::RunCommand(base::Context::Background(),
                                               {.Args = args, .Env = base::CurrentEnvironment(), .Timeout = limit}));
  if (r.ExitCode != 0) return Error(args[0] + ": exit " + std::to_string(r.ExitCode) + ": " + r.Output);
  return r.Output;
}

}  // namespace

std::string CannotRun() {
  if (::geteuid() != 0) return "needs root for the network and mount namespace";
  for (const char* p : {"unshare", "mount", "chroot", "ip", "nginx", "strip", "curl", "sqlite3", "openssl"}) {
    if (!peers::HaveProgram(p)) return std::string(p) + " is not installed";
  }
  if (!fs::exists(kBundlePath)) return std::string("no CA bundle at ") + kBundlePath;
  if (!fs::is_directory(kUnitDir)) return std::string("no unit folder ") + kUnitDir;
  return "";
}

Result<void> MakeTrust(const fs::path& dir) {
  fs::create_directories(dir / "pki");
  QV_ASSIGN_OR_RETURN(auto pki, httpd::TestPKI::Make(dir / "pki"));
  QV_ASSIGN_OR_RETURN(auto ca, base::ReadFile(pki.CACert));
  std::error_code ec;
  fs::copy_file(pki.ServerCertA, dir / "server.crt", ec);
  if (!ec) fs::copy_file(pki.ServerKeyA, dir / "server.key", ec);
  if (ec) return Error("copy the feed's certificate: " + ec.message());
  return base::WriteFileAtomic(dir / "ca-bundle.crt", ca, base::FileMode::Public);
}

Result<std::string> RunInNamespace(const fs::path& dir, const std::vector<std::string>& args) {
  const fs::path root = dir / "root";
  fs::create_directories(root);
  fs::create_directories(dir / "units");
  // A root of the namespace's own: every top-level folder of the machine
  // bound in, its files (the container marker among them) left out, the
  // folder holding this root bound without what is mounted below it. The
  // sandbox's own mounts under /mnt stay out.
  const std::string r = "'" + root.string() + "'";
  const std::string holder = "/" + (*dir.begin() == "/" ? (++dir.begin())->string() : dir.begin()->string());
  const std::string script =
      "set -e\n"
      "mount --make-rprivate /\n"
      "mount -t tmpfs -o mode=0755 tmpfs " + r + "\n"
      "for d in /*; do\n"
      "  n=${d#/}\n"
      "  if [ -L \"$d\" ]; then cp -P \"$d\" " + r + "/\"$n\"\n"
      "  elif [ -d \"$d\" ]; then\n"
      "    mkdir " + r + "/\"$n\"\n"
      "    case \"$d\" in\n"
      "    /mnt) ;;\n"
      "    '" + holder + "') mount --bind \"$d\" " + r + "/\"$n\" ;;\n"
      "    *) mount --rbind \"$d\" " + r + "/\"$n\" ;;\n"
      "    esac\n"
      "  fi\n"
      "done\n"
      "mount --bind '" + (dir / "ca-bundle.crt").string() + "' " + r + kBundlePath + "\n"
      "mount --bind '" + (dir / "units").string() + "' " + r + kUnitDir + "\n"
      "ip link set lo up\n"
      "exec chroot " + r + " env " + kNamespaceVar + "='" + dir.string() + "' \"$@\"\n";
  std::vector<std::string> cmd = {"unshare", "-n", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                                  fs::read_symlink("/proc/self/exe").string()};
  cmd.insert(cmd.end(), args.begin(), args.end());
  QV_ASSIGN_OR_RETURN(auto out, base::RunCommand(base::Context::Background(),
                                                 {.Args = cmd,
                                                  .Env = base::CurrentEnvironment(),
                                                  .Timeout = 15min}));
  if (out.ExitCode != 0) return Error("namespace run: exit " + std::to_string(out.ExitCode) + ":\n" + out.Output);
  return out.Output;
}

std::optional<fs::path> NamespaceDir() {
  const char* d = std::getenv(kNamespaceVar);
  if (d == nullptr || *d == '\0') return std::nullopt;
  return fs::path(d);
}

Result<Programs> Programs::Make(const fs::path& dir) {
  Programs p{.Dir = dir};
  fs::create_directories(dir);
  const fs::path stripped = dir / "stripped";
  QV_RETURN_IF_ERROR(Run({"strip", "-o", stripped.string(), QV_FEEDTEST_SERVER}));
  p.V1 = Service::VersionOf(stripped);
  if (p.V1.empty()) return Error("the feed-test server tells no version");
  p.V2 = testsupport::NextBuild(p.V1);
  p.V3 = testsupport::NextBuild(p.V2);
  QV_ASSIGN_OR_RETURN(std::string bytes, base::ReadFile(stripped, 1u << 30));
  for (const std::string* v : {&p.V1, &p.V2, &p.V3}) {
    std::string stamped = bytes;
    if (*v != p.V1) {
      for (auto at = stamped.find(p.V1); at != std::string::npos; at = stamped.find(p.V1, at)) {
        stamped.replace(at, p.V1.size(), *v);
      }
    }
    QV_RETURN_IF_ERROR(base::WriteFileAtomic(p.File(*v), stamped, base::FileMode::Executable));
    // An optimised build may keep a copy of the text inside its code.
    if (std::string told = Service::VersionOf(p.File(*v)); told != *v) {
      return Error("the copy stamped " + *v + " answers " + told);
    }
  }
  fs::remove(stripped);
  return p;
}

Result<std::unique_ptr<Feed>> Feed::Start(const fs::path& dir) {
  auto f = std::make_unique<Feed>();
  f->signer_dir_ = QV_FEEDTEST_SIGNER_DIR;
  // The second server answers for the feed's built-in address; relative
  // paths are the peer's own folder.
  QV_ASSIGN_OR_RETURN(f->nginx_,
                      peers::Nginx::Start({.CertFile = dir / "server.crt",
                                           .KeyFile = dir / "server.key",
                                           .ServeFiles = true,
                                           .ExtraHTTPConfig = "server { listen 127.0.0.1:8443 ssl; "
                                                              "ssl_certificate ssl/server.crt; "
                                                              "ssl_certificate_key ssl/server.key; "
                                                              "location / { root www; } }"}));
  return f;
}

Result<void> Feed::Publish(const Programs& programs, std::string_view version, std::string_view next_major) {
  QV_ASSIGN_OR_RETURN(std::string program, base::ReadFile(programs.File(version), 1u << 30));
  const std::string own = std::string(version::OS()) + "/" + std::string(version::Arch()) + "/quorvane-server";
  nlohmann::json m = {
      {"version", version},
      {"notes", "release " + std::string(version)},
      {"binaries",
       {{own, {{"url", "bin/" + std::string(version)}, {"sha256", ossl::Hex(ossl::SHA256(program), ossl::HexCase::Lower)}}}}}};
  if (!next_major.empty()) {
    m["next_major"] = {{"version", next_major}, {"notes", "release " + std::string(next_major)}};
  }
  const std::string raw = m.dump();
  QV_ASSIGN_OR_RETURN(std::string bundle, updatesig::testing::SignManifestWithFiles(signer_dir_, raw));
  // A second name of the program, not a copy: the disk is shared.
  const fs::path served = nginx_->WebRoot() / "update" / "quorvane" / "bin" / version;
  std::error_code ec;
  fs::create_directories(served.parent_path(), ec);
  fs::remove(served, ec);
  fs::create_hard_link(programs.File(version), served, ec);
  if (ec) return Error("publish " + std::string(version) + ": " + ec.message());
  QV_RETURN_IF_ERROR(nginx_->WriteWebFile("update/quorvane/latest.json.casig", bundle));
  QV_RETURN_IF_ERROR(nginx_->WriteWebFile("update/quorvane/latest.json", raw));
  return Ok();
}

Answer Get(int port, std::string_view path) {
  auto r = base::RunCommand(base::Context::Background(),
                            {.Args = {"curl", "-s", "--max-time", "5", "-w", "\n%{http_code}",
                                      "http://127.0.0.1:" + std::to_string(port) + std::string(path)},
                             .Timeout = 10s});
  if (!r) return {};
  auto nl = r->Output.rfind('\n');
  if (nl == std::string::npos) return {};
  return {.Status = std::atoi(r->Output.c_str() + nl + 1), .Body = r->Output.substr(0, nl)};
}

Result<std::unique_ptr<Service>> Service::Start(const fs::path& dir, const Programs& programs,
                                                std::string_view version, Hooks hooks) {
  std::unique_ptr<Service> s(new Service());
  s->dir_ = dir;
  fs::create_directories(dir / "bin");
  s->program_ = dir / "quorvane-server";
  fs::copy_file(programs.File(version), s->program_, fs::copy_options::overwrite_existing);
  QV_RETURN_IF_ERROR(runsSince({.Program = s->program_, .ServiceAccount = ""}, version,
                               base::RealClock::Get().Now() - std::chrono::hours(25)));
  s->port_ = peers::FreePort();
  const int agent_port = peers::FreePort();
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(dir / "config.yaml",
                                           "server:\n  http_addr: \"127.0.0.1:" + std::to_string(s->port_) +
                                               "\"\nagent:\n  listen_addr: \"127.0.0.1:" + std::to_string(agent_port) +
                                               "\"\nupdate:\n  mode: \"auto\"\n",
                                           base::FileMode::OwnerOnly));
  // The unit the server's service control looks for, and a systemctl that
  // hands a restart to the supervisor through a request file.
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(fs::path(kUnitDir) / "quorvane-server.service",
                                           "[Service]\nExecStart=" + s->program_.string() + " service run\n",
                                           base::FileMode::Public));
  const std::string requests = (dir / "restart-requested").string();
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(dir / "bin" / "systemctl",
                                           "#!/bin/sh\necho \"$*\" >>'" + (dir / "systemctl.log").string() +
                                               "'\ncase \"$1\" in restart) : >'" + requests +
                                               "' ;; esac\nexit 0\n",
                                           base::FileMode::Executable));
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  env["PATH"] = (dir / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.emplace(name, v);
  }
  QV_ASSIGN_OR_RETURN(s->unit_, testsupport::Supervisor::Start(
                                    {.ExecStart = {s->program_.string(), "service", "run", "-config",
                                                   (dir / "config.yaml").string()},
                                     .Env = env,
                                     .WorkingDirectory = dir,
                                     .Log = dir / "service-streams.log",
                                     .AfterRun = std::move(hooks.AfterRun),
                                     .BeforeRun = std::move(hooks.BeforeRun)}));
  s->watcher_ = std::thread([p = s.get(), requests] {
    while (p->watching_) {
      std::error_code ec;
      if (fs::remove(requests, ec)) p->unit_->Restart();
      std::this_thread::sleep_for(50ms);
    }
  });
  return s;
}

Service::~Service() {
  watching_ = false;
  if (watcher_.joinable()) watcher_.join();
  if (unit_) unit_->Stop();
}

std::string Service::Log() const {
  return base::ReadFile(dir_ / "data" / "service.log", 256u << 20).value_or("") + (unit_ ? unit_->Log() : "");
}

std::string Service::SystemctlLog() const { return base::ReadFile(dir_ / "systemctl.log").value_or(""); }

nlohmann::json Service::State() const {
  auto text = base::ReadFile(program_.string() + ".update.json");
  return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
}

std::string Service::VersionOf(const fs::path& p) {
  auto r = base::RunCommand(base::Context::Background(), {.Args = {p.string(), "version"}, .Timeout = 60s});
  if (!r || r->ExitCode != 0) return "";
  auto words = base::Split(r->Output, " ");
  return words.size() > 1 ? std::string(words[1]) : "";
}

std::string Service::Serving() const {
  Answer a = Get(port_, "/api/info");
  if (a.Status != 200) return "";
  auto j = nlohmann::json::parse(a.Body, nullptr, false);
  return j.is_object() && j.contains("version") && j["version"].is_string() ? j["version"].get<std::string>() : "";
}

std::string Service::UpdateAudit() const {
  auto r = Run({"sqlite3", (dir_ / "quorvane.db").string(),
                "SELECT actor || '|' || target || '|' || detail FROM audit_log WHERE action = 'self_update'"});
  return r ? *r : r.error().Message();
}

std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

HeldPort::HeldPort(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvane::selfupdate::e2e
