#pragma once

// HTTP.sys's SSL configuration store for the live layer's tests under
// wine, whose httpapi accepts every change and lists nothing: it keeps the
// records and answers the queries in the Windows record layout, each
// answer a record whose pointers lead into the answer itself, as HTTP.sys
// answers. Windows builds only.

#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/win_system_win.h"

namespace quorvane::deploy::testing {

// One SSL record with every setting HTTP.sys keeps for it.
struct simSslRecord {
  bool SNI = false;
  SOCKADDR_STORAGE Addr{};  // family, address and port
  std::wstring Host;        // SNI records only
  std::string Hash;         // the hash's bytes; empty for none
  GUID AppId{};
  std::wstring CertStoreName;  // empty: no store named
  DWORD CertCheckMode = 0;
  DWORD RevocationFreshnessTime = 0;
  DWORD RevocationUrlRetrievalTimeout = 0;
  std::wstring CtlIdentifier;  // the trust list of accepted client-certificate issuers
  std::wstring CtlStoreName;
  DWORD Flags = 0;
  // Answered with the address, host name and hash pointing outside the
  // answer, as a damaged answer would.
  bool Stray = false;
  bool operator==(const simSslRecord& other) const;
};

// The record's key, hash and settings, for gtest's messages.
void PrintTo(const simSslRecord& r, std::ostream* out);

// An address record on port: IPv4 when addr holds 4 bytes, else IPv6.
simSslRecord AddressRecord(std::vector<std::uint8_t> addr, std::uint16_t port, std::string hash = "");
// A host-name record on port.
simSslRecord HostRecord(std::wstring host, std::uint16_t port, std::string hash = "");

class SimHttpStore final : public httpServerApi {
 public:
  void Add(simSslRecord record);
  std::vector<simSslRecord> Records() const;
  // The next times calls of op ("initialize", "query", "remove", "set") on
  // records of kind fail with code; times < 0: every call from then on.
  // Initialize ignores kind.
  void Fail(std::string_view op, ULONG code, HTTP_SERVICE_CONFIG_ID kind = HttpServiceConfigSSLCertInfo,
            int times = -1);
  // Sessions opened and not terminated.
  int OpenSessions() const;

  ULONG initialize() const override;
  void terminate() const override;
  ULONG query(HTTP_SERVICE_CONFIG_ID id, const void* query, ULONG query_size, void* out, ULONG out_size,
              ULONG* needed) const override;
  ULONG remove(HTTP_SERVICE_CONFIG_ID id, void* record, ULONG size) const override;
  ULONG set(HTTP_SERVICE_CONFIG_ID id, void* record, ULONG size) const override;

 private:
  struct failRule {
    std::string op;
    HTTP_SERVICE_CONFIG_ID kind;
    ULONG code;
    int times;
  };
  // The error code a call fails with, NO_ERROR when none. Locked.
  ULONG failing(std::string_view op, HTTP_SERVICE_CONFIG_ID kind) const;
  // What a remove or set answers before it looks at the record. Locked.
  ULONG change(std::string_view op, HTTP_SERVICE_CONFIG_ID id, ULONG size) const;

  mutable std::mutex mu_;
  mutable std::vector<simSslRecord> records_;
  mutable std::vector<failRule> fails_;
  mutable int sessions_ = 0;
};

}  // namespace quorvane::deploy::testing
