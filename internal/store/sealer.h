#pragma once

#include "crypto/sealer.h"

namespace quorvane::store {

// What the repositories seal secret values with before they store them.
using Sealer = crypto::Sealer;

}  // namespace quorvane::store
