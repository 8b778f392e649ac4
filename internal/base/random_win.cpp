#include "base/random.h"

#include <algorithm>
#include <windows.h>
#include <bcrypt.h>

#include "base/wintext.h"

namespace quorvane::base {

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n - done, 1u << 30));
    NTSTATUS st = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk,
                                    BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return Error("read random source: BCryptGenRandom failed with status " + std::to_string(st));
    done += chunk;
  }
  return out;
}

}  // namespace quorvane::base
