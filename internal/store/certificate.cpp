#include "store/certificate.h"

#include <algorithm>
#include <set>

#include "base/strings.h"

namespace quorvane::store {
namespace {

std::string CleanDomainName(std::string_view name) {
  name = base::TrimSpace(name);
  if (name.ends_with('.')) name.remove_suffix(1);
  return base::ToLowerASCII(name);
}

bool IsWildcard(std::string_view name) { return name.size() >= 2 && name.starts_with("*."); }

std::string_view EffectiveKeyType(std::string_view key_type) { return key_type.empty() ? kDefaultKeyType : key_type; }

}  // namespace

std::vector<std::string> CleanDomains(const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> wildcard_bases;
  for (const auto& raw : names) {
    std::string name = CleanDomainName(raw);
    if (IsWildcard(name)) wildcard_bases.insert(name.substr(2));
  }
  std::vector<std::string> out;
  std::set<std::string, std::less<>> kept;
  for (const auto& raw : names) {
    std::string name = CleanDomainName(raw);
    if (name.empty() || kept.contains(name)) continue;
    if (!IsWildcard(name)) {
      std::size_t dot = name.find('.');
      if (dot != std::string::npos && dot > 0 &&
          wildcard_bases.contains(std::string_view(name).substr(dot + 1))) {
        continue;  // covered by the wildcard one level up
      }
    }
    kept.insert(name);
    out.push_back(std::move(name));
  }
  return out;
}

bool Certificate::Renewable() const {
  if (Source.empty() || Source == kSourceACME) return true;
  if (Source == kSourceInternal) return !IsCA;
  return false;
}

std::vector<std::string> Certificate::Domains() const {
  std::vector<std::string> names;
  names.reserve(SANs.size() + 1);
  names.push_back(CommonName);
  names.insert(names.end(), SANs.begin(), SANs.end());
  return CleanDomains(names);
}

bool Certificate::SameIssuance(const Certificate& other) const {
  if (CADirURL != other.CADirURL) return false;
  if (EffectiveKeyType(KeyType) != EffectiveKeyType(other.KeyType)) return false;
  auto mine = Domains();
  auto theirs = other.Domains();
  if (mine.size() != theirs.size()) return false;
  return std::all_of(theirs.begin(), theirs.end(),
                     [&](const std::string& n) { return std::find(mine.begin(), mine.end(), n) != mine.end(); });
}

}  // namespace quorvane::store
