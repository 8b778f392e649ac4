// The Windows system of the host name rules: the computer's DNS names from
// GetComputerNameExW, the resolver's canonical name from GetAddrInfoW.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "base/wintext.h"
#include "hostname/hostname.h"

namespace quorvane::hostname {
namespace {

std::optional<std::string> ComputerName(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  ::GetComputerNameExW(format, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::wstring buf(size, L'\0');
  if (!::GetComputerNameExW(format, buf.data(), &size)) return std::nullopt;
  buf.resize(size);
  return base::Utf8FromWide(buf);
}

class WinSystem final : public System {
 public:
  WinSystem() { started_ = ::WSAStartup(MAKEWORD(2, 2), &wsa_) == 0; }
  ~WinSystem() override {
    if (started_) ::WSACleanup();
  }
  WinSystem(const WinSystem&) = delete;
  WinSystem& operator=(const WinSystem&) = delete;

  std::string HostName() const override { return ComputerName(ComputerNameDnsHostname).value_or(""); }

  std::optional<std::string> CanonicalName(std::string_view name) const override {
    auto wide = base::WideFromUtf8(name);
    if (!started_ || !wide || wide->empty()) return std::nullopt;
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* res = nullptr;
    if (::GetAddrInfoW(wide->c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
    std::optional<std::string> out;
    if (res->ai_canonname != nullptr) out = base::Utf8FromWide(res->ai_canonname);
    ::FreeAddrInfoW(res);
    return out;
  }

  std::optional<std::string> ComputerDNSName() const override {
    return ComputerName(ComputerNameDnsFullyQualified);
  }

 private:
  WSADATA wsa_{};
  bool started_ = false;
};

}  // namespace

std::unique_ptr<System> NewSystem() { return std::make_unique<WinSystem>(); }

}  // namespace quorvane::hostname
