#include "acme/dns_provider.h"

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"

namespace quorvane::acme {

EnvLookup ProcessEnv() {
  // Reading is safe alongside other threads because nothing in the program
  // changes its environment after start.
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

void DNSProviderRegistry::Register(DNSProviderFactory factory) {
  QV_CHECK(Find(factory.Code) == nullptr, "provider codes are unique within one registry");
  factories_.push_back(std::move(factory));
}

const DNSProviderFactory* DNSProviderRegistry::Find(std::string_view code) const {
  auto it = std::find_if(factories_.begin(), factories_.end(), [&](const auto& f) { return f.Code == code; });
  return it == factories_.end() ? nullptr : &*it;
}

Result<std::unique_ptr<DNSProvider>> DNSProviderRegistry::New(std::string_view code,
                                                              const std::map<std::string, std::string>& credential,
                                                              const EnvLookup& env) const {
  const DNSProviderFactory* f = Find(code);
  if (f == nullptr) return Error("unrecognized DNS provider: " + std::string(code));
  for (const auto& [name, value] : credential) {
    if (std::find(f->Variables.begin(), f->Variables.end(), name) == f->Variables.end()) {
      return Error("variable " + base::Quote(name) + " is no setting of this provider");
    }
  }
  DNSSettings settings;
  for (const auto& name : f->Variables) {
    if (auto it = credential.find(name); it != credential.end()) {
      settings[name] = it->second;
    } else if (env) {
      if (auto v = env(name)) settings[name] = std::move(*v);
    }
  }
  return f->New(settings);
}

}  // namespace quorvane::acme
