#include "ossl/pkcs12.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>

namespace quorvane::ossl {
namespace {

bool IntegerWithin(const ASN1_INTEGER* n, long max) {
  if (n == nullptr) return true;
  std::int64_t v = 0;
  return ASN1_INTEGER_get_int64(&v, n) == 1 && v <= max;
}

// The rounds an encryption's algorithm asks for (PKCS#5 v1 and v2 forms)
// are within the limit; other algorithms have none to count.
bool PBEWithinLimit(const X509_ALGOR* alg, long max) {
  if (alg == nullptr) return true;
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&oid, &ptype, &pval, alg);
  if (ptype != V_ASN1_SEQUENCE || pval == nullptr) return true;
  const auto* seq = static_cast<const ASN1_STRING*>(pval);
  const unsigned char* p = ASN1_STRING_get0_data(seq);
  long len = ASN1_STRING_length(seq);
  if (OBJ_obj2nid(oid) == NID_pbes2) {
    std::unique_ptr<PBE2PARAM, decltype(&PBE2PARAM_free)> pbe2(d2i_PBE2PARAM(nullptr, &p, len), PBE2PARAM_free);
    if (!pbe2) return false;
    const X509_ALGOR* kdf = pbe2->keyfunc;
    if (kdf == nullptr || OBJ_obj2nid(kdf->algorithm) != NID_id_pbkdf2) return true;
    if (kdf->parameter == nullptr || kdf->parameter->type != V_ASN1_SEQUENCE) return false;
    const unsigned char* kp = ASN1_STRING_get0_data(kdf->parameter->value.sequence);
    std::unique_ptr<PBKDF2PARAM, decltype(&PBKDF2PARAM_free)> pbkdf2(
        d2i_PBKDF2PARAM(nullptr, &kp, ASN1_STRING_length(kdf->parameter->value.sequence)), PBKDF2PARAM_free);
    return pbkdf2 && IntegerWithin(pbkdf2->iter, max);
  }
  std::unique_ptr<PBEPARAM, decltype(&PBEPARAM_free)> pbe(d2i_PBEPARAM(nullptr, &p, len), PBEPARAM_free);
  return !pbe || IntegerWithin(pbe->iter, max);
}

}  // namespace

// They stay loaded for the life of the process; the handles are kept so
// leak checkers see them referenced.
void LoadLegacyProvider() {
  static const std::array<OSSL_PROVIDER*, 2> loaded = [] {
    std::array<OSSL_PROVIDER*, 2> providers = {OSSL_PROVIDER_load(nullptr, "default"),
                                               OSSL_PROVIDER_load(nullptr, "legacy")};
    ERR_clear_error();
    return providers;
  }();
  (void)loaded;
}

bool PKCS12IterationsWithin(const PKCS12& p12, long max) {
  const ASN1_INTEGER* mac_iter = nullptr;
  if (PKCS12_mac_present(&p12) == 1) {
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &mac_iter, &p12);
    if (!IntegerWithin(mac_iter, max)) return false;
  }
  using Safes = std::unique_ptr<STACK_OF(PKCS7), decltype([](STACK_OF(PKCS7)* s) { sk_PKCS7_pop_free(s, PKCS7_free); })>;
  using Bags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG),
                               decltype([](STACK_OF(PKCS12_SAFEBAG)* s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); })>;
  Safes safes(PKCS12_unpack_authsafes(&p12));
  ERR_clear_error();
  if (!safes) return true;  // reading the bags fails later with its own error
  for (int i = 0; i < sk_PKCS7_num(safes.get()); i++) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_encrypted) {
      if (p7->d.encrypted == nullptr || p7->d.encrypted->enc_data == nullptr) continue;
      if (!PBEWithinLimit(p7->d.encrypted->enc_data->algorithm, max)) return false;
    } else if (nid == NID_pkcs7_data) {
      Bags bags(PKCS12_unpack_p7data(p7));
      ERR_clear_error();
      for (int j = 0; bags && j < sk_PKCS12_SAFEBAG_num(bags.get()); j++) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
        const X509_ALGOR* alg = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        if (!PBEWithinLimit(alg, max)) return false;
      }
    }
  }
  return true;
}

}  // namespace quorvane::ossl
