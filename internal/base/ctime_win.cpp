#include <array>
#include <cctype>
#include <cstring>
#include <string_view>

#include "base/ctime.h"

namespace quorvane::base {

long LocalFields(std::time_t t, std::tm& tm) {
  // No tm_gmtoff here: the offset is the local fields read as UTC, less the second.
  localtime_s(&tm, &t);
  std::tm fields = tm;
  return static_cast<long>(_mkgmtime(&fields) - t);
}

void UTCFields(std::time_t t, std::tm& tm) { gmtime_s(&tm, &t); }

std::time_t FromUTCFields(std::tm& tm) { return _mkgmtime(&tm); }

namespace {

constexpr std::array<std::string_view, 7> kWeekdays{"sunday", "monday", "tuesday", "wednesday",
                                                    "thursday", "friday", "saturday"};
constexpr std::array<std::string_view, 12> kMonths{"january", "february", "march",     "april",   "may",      "june",
                                                   "july",    "august",   "september", "october", "november", "december"};

bool SameLetters(const char* text, std::string_view lower) {
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (text[i] == '\0' || std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  }
  return true;
}

// A full or three-letter name, case ignored, as glibc reads %a and %b.
template <std::size_t N>
const char* ReadName(const char* text, const std::array<std::string_view, N>& names, int& index) {
  for (std::size_t i = 0; i < N; ++i) {
    if (SameLetters(text, names[i])) {
      index = static_cast<int>(i);
      return text + names[i].size();
    }
    if (SameLetters(text, names[i].substr(0, 3))) {
      index = static_cast<int>(i);
      return text + 3;
    }
  }
  return nullptr;
}

// Up to digits decimal digits within [low, high], leading blanks skipped.
const char* ReadNumber(const char* text, int digits, int low, int high, int& value) {
  while (*text == ' ') ++text;
  int n = 0, v = 0;
  while (n < digits && std::isdigit(static_cast<unsigned char>(text[n]))) v = v * 10 + (text[n++] - '0');
  if (n == 0 || v < low || v > high) return nullptr;
  value = v;
  return text + n;
}

const char* ReadField(const char* text, char spec, std::tm& tm) {
  switch (spec) {
    case 'a': case 'A': return ReadName(text, kWeekdays, tm.tm_wday);
    case 'b': case 'B': case 'h': return ReadName(text, kMonths, tm.tm_mon);
    case 'd': case 'e': return ReadNumber(text, 2, 1, 31, tm.tm_mday);
    case 'H': return ReadNumber(text, 2, 0, 23, tm.tm_hour);
    case 'M': return ReadNumber(text, 2, 0, 59, tm.tm_min);
    case 'S': return ReadNumber(text, 2, 0, 61, tm.tm_sec);
    case 'Y': {
      int year = 0;
      const char* end = ReadNumber(text, 4, 0, 9999, year);
      tm.tm_year = year - 1900;
      return end;
    }
    case 'y': {
      int year = 0;
      const char* end = ReadNumber(text, 2, 0, 99, year);
      tm.tm_year = year < 69 ? year + 100 : year;  // 69 to 99 are of the 1900s, as POSIX says
      return end;
    }
    case '%': return *text == '%' ? text + 1 : nullptr;
    default: return nullptr;
  }
}

}  // namespace

const char* ParseTimeFields(const char* text, const char* layout, std::tm& tm) {
  for (const char* l = layout; *l != '\0' && text != nullptr; ++l) {
    if (std::isspace(static_cast<unsigned char>(*l))) {
      while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    } else if (*l == '%' && l[1] != '\0') {
      text = ReadField(text, *++l, tm);
    } else {
      text = *text == *l ? text + 1 : nullptr;
    }
  }
  return text;
}

}  // namespace quorvane::base
