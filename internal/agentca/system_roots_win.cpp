#include "agentca/verify.h"

#include "deploy/cert_store.h"

namespace quorvane::agentca {

X509_STORE* DefaultSystemRoots() {
  // Read once, like the roots of the other systems: the store is only read
  // afterwards, which OpenSSL allows from many threads at once.
  static X509_STORE* store = [] {
    std::vector<std::string> certs;
    for (std::string_view name : {"ROOT", "CA"}) {
      auto opened = deploy::certStore::open(name, deploy::storeLocation::LocalMachine, deploy::storeAccess::ReadOnly);
      if (!opened) continue;
      for (auto& der : opened->certificates()) certs.push_back(std::move(der));
    }
    return StoreOfDER(certs).release();
  }();
  return store;
}

}  // namespace quorvane::agentca
