#include "agentca/verify.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

namespace quorvane::agentca {

X509_STORE* DefaultSystemRoots() {
  // Loaded once: the store is only read afterwards, which OpenSSL allows
  // from many threads at once.
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s != nullptr && X509_STORE_set_default_paths(s) != 1) {
      X509_STORE_free(s);
      s = nullptr;
    }
    ERR_clear_error();
    return s;
  }();
  return store;
}

}  // namespace quorvane::agentca
