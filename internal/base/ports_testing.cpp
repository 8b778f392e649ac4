#include "base/ports_testing.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/error.h"

namespace quorvane::base::testing {
namespace {

bool CanBind(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Test processes run side by side, and a port that binds now may be taken by
// another process before this one's daemon binds it: the daemon then fails
// while the readiness check connects to the other process's listener. So every
// port handed out is noted, with its time, in one file shared by all test
// processes of this machine (the shell scripts' free_port writes it too), and
// no process takes a port another took within the last ten minutes.
bool ClaimAcrossProcesses(int port) {
  const auto file = std::filesystem::temp_directory_path() / "quorvane-test-ports";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // without the file, the in-process check still holds
  if (::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return true;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  std::ostringstream kept;
  bool taken = false;
  std::istringstream in(text);
  for (long long p = 0, at = 0; in >> p >> at;) {
    if (now - at >= 600) continue;
    if (p == port) taken = true;
    kept << p << ' ' << at << '\n';
  }
  if (!taken) kept << port << ' ' << now << '\n';
  const std::string out = kept.str();
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, out.data(), out.size(), 0);
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return !taken;
}

}  // namespace

int FreePort() {
  static std::mutex mu;
  static std::set<int> handed_out;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> dist(20000, 32767);
  for (int attempt = 0; attempt < 10000; attempt++) {
    int port = dist(rng);
    if (handed_out.contains(port)) continue;
    if (!CanBind(SOCK_STREAM, port) || !CanBind(SOCK_DGRAM, port)) continue;
    if (!ClaimAcrossProcesses(port)) continue;
    handed_out.insert(port);
    return port;
  }
  QV_CHECK(false, "12768 loopback ports cannot all be taken");
}

}  // namespace quorvane::base::testing
