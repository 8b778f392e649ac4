#include "cipher.h"

#include "base/base64.h"
#include "store/settings_repo.h"

namespace quorvane::servercmd {

Result<crypto::Cipher> initCipher(const base::Context& ctx, const store::SettingsRepo& settings,
                                  const base::Secret& masterKey) {
  if (masterKey.View().empty()) {
    return Error("master key required: set QUORVANE_MASTER_KEY or server.master_key to encrypt stored secrets");
  }
  QV_RETURN_IF_ERROR(ctx.Check());
  QV_ASSIGN_OR_RETURN(auto storedSalt, settings.Get(ctx, store::kSettingKDFSalt));
  std::string salt;
  if (storedSalt) {
    auto decoded = base::DecodeBase64(*storedSalt);
    if (!decoded) return Error::Wrap("decode stored salt", decoded.error());
    salt = std::move(*decoded);
  } else {
    QV_ASSIGN_OR_RETURN(salt, crypto::GenerateSalt());
    QV_RETURN_IF_ERROR(settings.Set(ctx, store::kSettingKDFSalt, base::EncodeBase64(salt)));
  }
  QV_ASSIGN_OR_RETURN(base::Secret key, crypto::DeriveKey(masterKey, salt));
  QV_ASSIGN_OR_RETURN(crypto::Cipher cipher, crypto::NewCipher(key));

  QV_ASSIGN_OR_RETURN(auto storedCheck, settings.Get(ctx, store::kSettingKDFCheck));
  if (!storedCheck) {
    QV_ASSIGN_OR_RETURN(std::string sealed, cipher.Encrypt(kCheckText));
    QV_RETURN_IF_ERROR(settings.Set(ctx, store::kSettingKDFCheck, base::EncodeBase64(sealed)));
    return cipher;
  }
  auto check = base::DecodeBase64(*storedCheck);
  if (!check) return Error::Wrap("decode check token", check.error());
  auto opened = cipher.Decrypt(*check);
  if (!opened || opened->View() != kCheckText) {
    return Error("master key does not match the one used to encrypt this database");
  }
  return cipher;
}

}  // namespace quorvane::servercmd
