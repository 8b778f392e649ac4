#pragma once

// Included by sshrun/*.cpp only: the library objects behind the public types.

#include <libssh/libssh.h>

#include "sshrun/sshrun.h"

namespace quorvane::sshrun {

struct PublicKey::Impl {
  ssh_key Key = nullptr;
  ~Impl() { ssh_key_free(Key); }
};

struct PrivateKey::Impl {
  ssh_key Key = nullptr;
  ~Impl() { ssh_key_free(Key); }
};

struct KeyAccess {
  // Takes over key.
  static PublicKey Wrap(ssh_key key) {
    auto impl = std::make_shared<PublicKey::Impl>();
    impl->Key = key;
    return PublicKey(std::move(impl));
  }
  static ssh_key Native(const PublicKey& k) { return k.impl_->Key; }
  static ssh_key Native(const PrivateKey& k) { return k.impl_->Key; }
};

}  // namespace quorvane::sshrun
