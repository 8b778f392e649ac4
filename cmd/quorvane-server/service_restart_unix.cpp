#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "base/file.h"
#include "base/process.h"
#include "service.h"

namespace quorvane::servercmd {

Result<void> restartDetachedProcess(const std::filesystem::path& program) {
  if (program.empty()) return Error("find the program file: the system does not tell it");
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return Error("open /dev/null: " + base::ErrnoText(errno));
  // The restart needs only to find systemctl; no secret of this process's
  // environment goes along.
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  auto pid = base::SpawnInGroup({.Program = program.string(),
                                 .Args = {program.string(), "service", "restart"},
                                 .Env = std::move(env),
                                 .StdinFD = null_fd,
                                 .StdoutFD = null_fd,
                                 .StderrFD = null_fd});
  ::close(null_fd);
  if (!pid) return std::move(pid).error();
  std::thread([p = *pid] { ::waitpid(p, nullptr, 0); }).detach();
  return Ok();
}

}  // namespace quorvane::servercmd
