#include "httpc/roots_internal.h"

#include "agentca/verify.h"

namespace quorvane::httpc {

X509_STORE* MachineRoots() { return agentca::DefaultSystemRoots(); }

}  // namespace quorvane::httpc
