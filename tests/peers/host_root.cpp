#include "peers/host_root.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/process.h"

namespace quorvane::peers {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInsideVar = "QV_HOST_ROOT_NAMESPACE";

Error Errno(std::string what) { return Error(what + ": " + std::strerror(errno)); }

bool Mounted(const std::string& root) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + root + "/") != std::string::npos || line.find(" " + root + " ") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool InHostNamespace() { return std::getenv(kInsideVar) != nullptr; }

Result<std::string> RunInHostNamespace(std::string_view filter) {
  const std::string script = "ip link set lo up && exec '" + fs::read_symlink("/proc/self/exe").string() +
                             "' --gtest_filter='" + std::string(filter) + "'";
  base::Command cmd;
  cmd.Args = {"unshare", "-m", "-n", "--propagation", "private", "sh", "-c", script};
  const char* path = std::getenv("PATH");
  cmd.Env = {{kInsideVar, "1"}, {"PATH", path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin"}};
  cmd.Timeout = std::chrono::minutes(5);
  auto res = base::RunCommand(base::Context::Background(), cmd);
  if (!res) return std::move(res).error();
  if (res->ExitCode != 0 || res->Output.find("[  PASSED  ]") == std::string::npos ||
      res->Output.find("[  SKIPPED ]") != std::string::npos) {
    return Error("inside the namespace:\n" + res->Output);
  }
  return res->Output;
}

Result<std::unique_ptr<HostRoot>> HostRoot::Make() {
  if (!InHostNamespace()) return Error("host root: not inside a namespace of the test's own");
  std::string tmpl = (fs::temp_directory_path() / "qv-hostroot-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Errno("host root: mkdtemp");
  std::unique_ptr<HostRoot> h(new HostRoot());
  h->root_ = tmpl;
  ::chmod(tmpl.c_str(), 0755);
  const std::string& r = h->root_;
  for (const char* d : {"etc/ssl", "usr", "dev", "proc", "run", "var/log/peers", "var/lib", "tmp", "root"}) {
    fs::create_directories(r + "/" + d);
  }
  ::chmod((r + "/tmp").c_str(), 01777);
  ::chmod((r + "/root").c_str(), 0700);
  for (const char* f : {"passwd", "group", "nsswitch.conf", "ld.so.cache", "ssl/openssl.cnf"}) {
    std::error_code ec;
    fs::copy_file(std::string("/etc/") + f, r + "/etc/" + f, ec);
    if (ec) return Error(std::string("host root: copy /etc/") + f + ": " + ec.message());
  }
  for (const char* l : {"bin", "sbin", "lib", "lib64"}) {
    if (::symlink((std::string("usr/") + l).c_str(), (r + "/" + l).c_str()) != 0) return Errno("host root: link");
  }
  auto bind_ro = [&](const std::string& from, const std::string& to) -> Result<void> {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return Errno("host root: bind " + from);
    h->mounts_.push_back(to);
    if (::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return Errno("host root: read-only " + from);
    }
    return Ok();
  };
  QV_RETURN_IF_ERROR(bind_ro("/usr", r + "/usr"));
  QV_RETURN_IF_ERROR(bind_ro("/dev", r + "/dev"));
  for (const char* d : {"/usr/local", "/usr/lib/systemd"}) {
    const std::string at = r + d;
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0755") != 0) return Errno(std::string("host root: tmpfs ") + d);
    h->mounts_.push_back(at);
  }
  fs::create_directories(r + "/usr/local/bin");
  if (::mount("proc", (r + "/proc").c_str(), "proc", 0, nullptr) != 0) return Errno("host root: proc");
  h->mounts_.push_back(r + "/proc");
  return h;
}

HostRoot::~HostRoot() {
  for (auto& [name, proc] : daemons_) proc.Stop(std::chrono::seconds(3));
  daemons_.clear();
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  // Never delete through a mount that is still there: the machine's /usr is below.
  if (root_.empty() || Mounted(root_)) return;
  std::error_code ec;
  fs::remove_all(root_, ec);
}

Result<void> HostRoot::WriteFile(std::string_view path, std::string_view content, mode_t mode, uid_t uid) {
  const std::string real = Real(path);
  fs::create_directories(fs::path(real).parent_path());
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(real, content, base::FileMode::Public));
  if (::chown(real.c_str(), uid, 0) != 0 || ::chmod(real.c_str(), mode) != 0) return Errno("host root: own " + real);
  return Ok();
}

Result<void> HostRoot::Link(std::string_view path, std::string_view target) {
  const std::string real = Real(path);
  fs::create_directories(fs::path(real).parent_path());
  if (::symlink(std::string(target).c_str(), real.c_str()) != 0) return Errno("host root: link " + real);
  return Ok();
}

Result<void> HostRoot::Start(const std::string& name, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.Args = {"chroot", root_};
  spec.Args.insert(spec.Args.end(), args.begin(), args.end());
  spec.Dir = root_;
  spec.LogFile = Real("/var/log/peers/" + name + ".log");
  auto proc = Process::Start(spec);
  if (!proc) return std::move(proc).error();
  daemons_.emplace_back(name, std::move(*proc));
  return Ok();
}

std::string HostRoot::Log(const std::string& name) const {
  return base::ReadFile(Real("/var/log/peers/" + name + ".log")).value_or("");
}

}  // namespace quorvane::peers
