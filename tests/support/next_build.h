#pragma once

// Version texts of equal length for programs stamped as later builds.

#include <string>

namespace quorvane::testsupport {

// "v1.0.0.519+105f2c7" gives "v1.0.0.520+105f2c7"; a build number of only
// nines gives a smaller one, which still tells the two apart.
inline std::string NextBuild(std::string v) {
  auto plus = v.find('+');
  auto i = plus == std::string::npos ? v.size() : plus;
  while (i > 0 && v[i - 1] >= '0' && v[i - 1] <= '9') {
    i--;
    if (v[i] != '9') {
      v[i]++;
      return v;
    }
    v[i] = '0';
  }
  return v;
}

}  // namespace quorvane::testsupport
