// Local times in the view tests are those of a fixed zone ahead of UTC,
// set before main so no thread and no conversion has run yet.

#include <cstdlib>
#include <ctime>

#include "web/views/testing_internal.h"

namespace {

[[maybe_unused]] const bool kZoneSet = [] {
  setenv("TZ", quorvane::web::views::testing::kTestZone, 1);
  tzset();
  return true;
}();

}  // namespace
