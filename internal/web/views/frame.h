#pragma once

// The page frame's records: the signed-in user and the header status.
// Records are values: filled by a handler for one request, then only read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace quorvane::web::views {

// Notice that a release of the next major version exists.
struct NextMajorNotice {
  std::string Version;  // without a leading "v"
  std::int64_t Major = 0;
  std::int64_t Current = 0;  // major number of the running server
  std::string Notes;         // empty when the notes are a link
  std::string NotesURL;      // notes given as an "https://" link
  std::string InfoURL;
};

// The status strip of the page header.
struct HeaderStatus {
  base::Time LastScan;  // unset before the scheduler's first pass
  base::Time NextScan;
  std::int64_t Renewing = 0;
  std::int64_t Certificates = 0;
  std::int64_t Errored = 0;
  std::int64_t AgentsOnline = 0;
  std::int64_t AgentsTotal = 0;

  // "crit" with errored certificates, else "warn" while renewals run, else "ok".
  std::string_view Level() const;
};

// The signed-in user as every full page sees it.
struct User {
  std::string Username;
  std::string Role;  // "admin", "operator" or "viewer"
  std::string CSRF;
  std::optional<NextMajorNotice> NextMajor;
  HeaderStatus Status;
  std::string Version;   // display form
  std::string Build;     // YYYY-MM-DD
  std::string UpdateTo;  // display form of an available update; empty without one

  // Role is exactly "admin".
  bool IsAdmin() const;
  // Role is "admin" or "operator"; any other role only reads.
  bool CanOperate() const;
};

}  // namespace quorvane::web::views
