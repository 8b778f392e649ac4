#include <string>
#include <vector>

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "ossl/ossl.h"
#include "winreg/winreg.h"

namespace quorvane::discover {
namespace {

std::vector<std::string> ListedNames(winreg::Registry& reg, std::string_view key, bool subkeys) {
  auto k = reg.Open(key, winreg::Query | winreg::List);
  if (!k) return {};
  auto names = subkeys ? (*k)->Subkeys() : (*k)->ValueNames();
  return names.value_or(std::vector<std::string>{});
}

// The value as the export reader gives it: a text up to its first NUL, a
// 32-bit value in decimal, a list without its empty texts at the end
// joined by ",", bytes in upper-case hexadecimal.
std::optional<std::string> ValueText(const winreg::Key& k, std::string_view name) {
  auto type = k.TypeOf(name);
  if (!type) return std::nullopt;
  switch (*type) {
    case winreg::ValueType::String:
    case winreg::ValueType::ExpandString: {
      auto text = k.String(name);
      if (!text) return std::nullopt;
      return text->substr(0, text->find('\0'));
    }
    case winreg::ValueType::DWord: {
      auto v = k.DWord(name);
      if (!v) return std::nullopt;
      return std::to_string(*v);
    }
    case winreg::ValueType::MultiString: {
      auto list = k.Strings(name);
      if (!list) return std::nullopt;
      while (!list->empty() && list->back().empty()) list->pop_back();
      return base::Join(*list, ",");
    }
    case winreg::ValueType::Binary: {
      auto bytes = k.Binary(name);
      if (!bytes) return std::nullopt;
      return ossl::Hex(*bytes, ossl::HexCase::Upper);
    }
    case winreg::ValueType::Other: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::string, bool> registryWinSys::regValue(std::string_view key, std::string_view name) {
  auto k = reg_->Open(key, winreg::Query);
  if (!k) return {"", false};
  auto text = ValueText(**k, name);
  if (!text) return {"", false};
  return {std::move(*text), true};
}

std::vector<std::string> registryWinSys::regSubkeys(std::string_view key) { return ListedNames(*reg_, key, true); }

std::vector<std::string> registryWinSys::regValueNames(std::string_view key) {
  return ListedNames(*reg_, key, false);
}

std::vector<Cert> registryWinSys::storeCerts(std::string_view store) {
  std::vector<Cert> out;
  for (const auto& der : stores_(store)) {
    if (auto c = parseCert(der)) out.push_back(std::move(*c));
  }
  return out;
}

Result<std::vector<listener>> registryWinSys::tcpListeners() {
  if (!listeners_) return std::vector<listener>{};
  return listeners_();
}

}  // namespace quorvane::discover
