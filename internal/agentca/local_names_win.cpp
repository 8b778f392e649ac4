#include <windows.h>

#include "agentca/ca_internal.h"
#include "base/wintext.h"
#include "hostname/adapters_win.h"

namespace quorvane::agentca {

std::string machineHostName() {
  wchar_t host[256] = {};
  DWORD size = 255;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, host, &size)) return "";
  return base::Utf8FromWide(std::wstring_view(host, size));
}

std::vector<std::string> machineAddresses() {
  std::vector<std::string> out;
  for (auto& a : hostname::ListAdapterAddresses()) out.push_back(std::move(a.Addr));
  return out;
}

}  // namespace quorvane::agentca
