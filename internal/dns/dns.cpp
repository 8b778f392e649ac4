#include "dns/dns.h"

#include <algorithm>

#include "dns/catalogue_internal.h"

namespace quorvane::dns {
namespace {

Provider ProviderOfRow(const internal::ProviderRow& row) {
  Provider p{.Code = row.Code, .Name = row.Name, .URL = row.URL, .Since = row.Since, .Fields = {}};
  p.Fields.reserve(static_cast<std::size_t>(row.Count));
  for (const auto& f : internal::kFields.subspan(static_cast<std::size_t>(row.First),
                                                  static_cast<std::size_t>(row.Count))) {
    p.Fields.push_back(Field{.EnvVar = f.EnvVar, .Label = f.Label, .Required = f.Required, .Secret = f.Secret});
  }
  return p;
}

}  // namespace

std::vector<Field> Provider::CredentialFields() const {
  std::vector<Field> out;
  std::copy_if(Fields.begin(), Fields.end(), std::back_inserter(out), [](const Field& f) { return f.Required; });
  return out;
}

std::vector<Provider> All() {
  std::vector<Provider> out;
  out.reserve(internal::kProviders.size());
  for (const auto& row : internal::kProviders) out.push_back(ProviderOfRow(row));
  // std::string compares as unsigned bytes, so capitals sort before small
  // letters and UTF-8 names after all ASCII ones.
  std::sort(out.begin(), out.end(), [](const Provider& a, const Provider& b) { return a.Name < b.Name; });
  return out;
}

std::optional<Provider> Get(std::string_view code) {
  for (const auto& row : internal::kProviders) {
    if (code == row.Code) return ProviderOfRow(row);
  }
  return std::nullopt;
}

}  // namespace quorvane::dns
