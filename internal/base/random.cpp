#include "base/random.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace quorvane::base {

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("read random source: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace quorvane::base
