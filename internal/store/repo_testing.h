#pragma once

// Fixtures shared by the repository tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "store/store_testing.h"

namespace quorvane::store::testing {

inline base::Time RepoTime(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// The message of a failed result, or a marker when it succeeded.
template <class T>
std::string ErrorText(const Result<T>& r) {
  return r ? "<no error>" : r.error().Message();
}

// A migrated database in a temporary folder and a fake clock that stands a
// quarter second into a second, so stored times show their truncation.
class RepoTest : public ::testing::Test {
 protected:
  // Inserts a bare certificate row.
  void InsertCertificate(std::string_view id, std::string_view extra_columns = "",
                         std::string_view extra_values = "") {
    t_.MustExec("INSERT INTO certificates (id, common_name" + std::string(extra_columns) + ") VALUES ('" +
                std::string(id) + "', '" + std::string(id) + ".example'" + std::string(extra_values) + ")");
  }
  TestDB t_;
  const base::Context& ctx_ = t_.ctx();
  base::FakeClock clock_{RepoTime("2026-03-01T12:00:00.250Z")};
};

}  // namespace quorvane::store::testing
