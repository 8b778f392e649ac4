#pragma once

#include <filesystem>

#include "base/error.h"
#include "winsetup/reader.h"

namespace quorvane::winsetup {

// Creates path exclusively (it must not exist), write-only with mode 0644,
// copies all of src into it and flushes it to the disk before closing it.
// The file stays on failure; the caller removes it.
Result<void> writeNewFile(const std::filesystem::path& path, Reader& src);

}  // namespace quorvane::winsetup
