#pragma once

#include <openssl/x509_vfy.h>

#include <string_view>

namespace quorvane::httpc {

// The roots a request without CA certificates of its own is checked
// against, where libcurl brings none: the local machine's certificate
// stores on Windows, whose libcurl is built without a CA bundle. Null
// elsewhere, where libcurl's own bundle of the system applies. The store
// lives as long as the process and is only read.
X509_STORE* MachineRoots();

// A new store of the machine's roots and the certificates of extra_pem, for
// a request with roots of its own besides them: the local machine's stores
// on Windows, OpenSSL's default locations elsewhere (the system's bundle
// libcurl reads too). Null only when OpenSSL cannot make a store.
X509_STORE* MachineRootsWith(std::string_view extra_pem);

}  // namespace quorvane::httpc
