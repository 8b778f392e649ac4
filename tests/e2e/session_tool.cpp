// quorvane_e2e_session: creates a web session in a test database through the
// session store, the way browser tests sign in, and prints its tokens:
//
//   quorvane_e2e_session DATABASE USERNAME ROLE
//   token <cookie token>
//   csrf <CSRF token>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "base/context.h"
#include "store/db.h"
#include "store/session_repo.h"

int main(int argc, char** argv) {
  using namespace quorvane;
  if (argc != 4) {
    std::fprintf(stderr, "usage: quorvane_e2e_session DATABASE USERNAME ROLE\n");
    return 2;
  }
  auto db = store::DB::Open("sqlite", argv[1]);
  if (!db) {
    std::fprintf(stderr, "quorvane_e2e_session: %s\n", db.error().Message().c_str());
    return 1;
  }
  store::SessionRepo sessions(*db);
  auto made = sessions.Create(base::Context::Background(), argv[2], argv[3], std::chrono::hours(1));
  if (!made) {
    std::fprintf(stderr, "quorvane_e2e_session: %s\n", made.error().Message().c_str());
    return 1;
  }
  std::string_view token = made->Token.View();
  std::printf("token %.*s\ncsrf %s\n", static_cast<int>(token.size()), token.data(), made->Session.CSRFToken.c_str());
  return 0;
}
