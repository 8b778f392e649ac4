#pragma once

#include <ctime>

// The C library's calendar calls, whose names and fields differ between
// platforms: ctime_posix.cpp holds the POSIX forms, ctime_win.cpp the
// Windows ones.
namespace quorvane::base {

// The fields of a second in the local zone (localtime_r); returns the
// zone's offset east of UTC at that second, in seconds.
long LocalFields(std::time_t t, std::tm& tm);

// The fields of a second in UTC (gmtime_r).
void UTCFields(std::time_t t, std::tm& tm);

// The second of fields read as UTC (timegm).
std::time_t FromUTCFields(std::tm& tm);

// Reads text by a strptime layout into tm; the end of what was read, or
// nullptr when the text does not fit. Windows has no strptime: there the
// layouts this program uses are read (%a %A %b %B %h %d %e %H %M %S %y %Y,
// blanks and literal characters).
const char* ParseTimeFields(const char* text, const char* layout, std::tm& tm);

}  // namespace quorvane::base
