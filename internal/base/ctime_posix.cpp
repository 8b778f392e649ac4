#include "base/ctime.h"

#include <time.h>

namespace quorvane::base {

long LocalFields(std::time_t t, std::tm& tm) {
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

void UTCFields(std::time_t t, std::tm& tm) { gmtime_r(&t, &tm); }

std::time_t FromUTCFields(std::tm& tm) { return timegm(&tm); }

const char* ParseTimeFields(const char* text, const char* layout, std::tm& tm) {
  return strptime(text, layout, &tm);
}

}  // namespace quorvane::base
