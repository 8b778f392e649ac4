// quorvane_e2e_slapd: the private test directory (its people and groups) for
// browser tests. Prints "ldap URL" and "base DN" once slapd serves, and stops
// it when its standard input closes, so a test that dies takes it along.

#include <cstdio>

#include "peers/slapd.h"

int main() {
  auto slapd = quorvane::peers::Slapd::Start();
  if (!slapd) {
    std::fprintf(stderr, "quorvane_e2e_slapd: %s\n", slapd.error().Message().c_str());
    return 1;
  }
  std::printf("ldap %s\nbase %s\n", (*slapd)->LDAPURL().c_str(), quorvane::peers::Slapd::kBase);
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  return 0;  // the launcher's destructor stops slapd and removes its folder
}
