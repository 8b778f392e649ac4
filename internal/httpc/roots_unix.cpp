#include "httpc/roots_internal.h"

namespace quorvane::httpc {

X509_STORE* MachineRoots() { return nullptr; }

}  // namespace quorvane::httpc
