#include <openssl/x509.h>

#include "agentca/verify.h"
#include "ossl/ossl.h"

namespace quorvane::agentca {

X509_STORE* SystemRootsWith(std::string_view extra_pem) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  // The system's store is shared by the whole process: its certificates
  // are taken over by reference, the store itself stays as it is.
  if (X509_STORE* system = DefaultSystemRoots()) {
    X509_STORE_lock(system);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_STORE_add_cert(store, cert);
    }
    X509_STORE_unlock(system);
  }
  ossl::AddPEMCertificates(store, extra_pem);
  return store;
}

}  // namespace quorvane::agentca
