#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/db.h"

namespace quorvane::store {

// One address and port at which the network scan found a TLS service.
struct ScanFinding {
  std::string ID;
  std::string Host;
  std::string Hostname;
  std::int64_t Port = 0;
  std::string Thumbprint;
  std::string Subject;
  std::string Issuer;
  std::vector<std::string> DNSNames;
  base::Time NotAfter;
  bool SelfSigned = false;
  std::string Product;
  std::string Banner;
  base::Time SeenAt;
};

// The findings of the server's own network scan; each scan replaces them
// all. Stateless over the shared DB; safe from any thread.
class ScanRepo {
 public:
  explicit ScanRepo(DB& db) : db_(db) {}

  // Makes findings the whole table in one transaction; on any failure the
  // previous findings stay. Findings without ID get one.
  Result<void> Replace(const base::Context& ctx, const std::vector<ScanFinding>& findings) const;
  // Every finding by host (as text), then port.
  Result<std::vector<ScanFinding>> List(const base::Context& ctx) const;
  // The latest SeenAt, or the zero time when there are no findings.
  Result<base::Time> LastScan(const base::Context& ctx) const;
  // The findings table's change counter: it moves on with every write of a
  // row, so a value read again means the findings are the same.
  Result<std::int64_t> ChangeCount(const base::Context& ctx) const;

 private:
  DB& db_;
};

}  // namespace quorvane::store
