#include "ossl/tls_groups.h"

#include <openssl/ssl.h>

#include "ossl/ossl.h"

namespace quorvane::ossl {

Result<void> PinKeyExchangeGroups(SSL_CTX* ctx, const char* groups) {
  // SSL_CTX_set1_groups_list is a macro with a C cast.
  if (SSL_CTX_ctrl(ctx, SSL_CTRL_SET_GROUPS_LIST, 0, const_cast<char*>(groups)) != 1) {
    return OpenSSLError("set key-exchange groups");
  }
  return Ok();
}

}  // namespace quorvane::ossl
