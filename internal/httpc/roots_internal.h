#pragma once

#include <openssl/x509_vfy.h>

namespace quorvane::httpc {

// The roots a request without CA certificates of its own is checked
// against, where libcurl brings none: the local machine's certificate
// stores on Windows, whose libcurl is built without a CA bundle. Null
// elsewhere, where libcurl's own bundle of the system applies. The store
// lives as long as the process and is only read.
X509_STORE* MachineRoots();

}  // namespace quorvane::httpc
