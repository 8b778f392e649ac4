#include "config/writer.h"

#include "base/base64.h"
#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "config/doc_internal.h"
#include "netproxy/proxy.h"
#include "resolvers/resolvers.h"

namespace quorvane::config {
namespace {

Result<std::string> generateMasterKey() {
  auto bytes = base::RandomBytes(32);
  if (!bytes) return Wrap("generate master key", bytes.error());
  return base::EncodeBase64(*bytes);
}

Result<void> persistMasterKey(const std::string& path, const std::string& key) {
  if (auto r = writeConfigEntry(path, "server", "master_key", key); !r) {
    return Wrap("persist generated master key to " + base::Quote(path), r.error());
  }
  return Ok();
}

Result<void> saveProxy(std::string_view path, std::optional<std::string_view> url,
                       const std::vector<std::string>* list) {
  Pairs pairs;
  if (url) {
    if (!base::ValidUTF8(*url)) return Error("proxy.url: the value is no valid UTF-8 text");
    QV_ASSIGN_OR_RETURN(auto split, ProxyURLInput(*url));
    // A typed password is split off by ProxyURLInput and kept in the database by the caller.
    if (!split.Password.Empty()) {
      return Error("the proxy password is not written to the config file; it is stored encrypted in the database");
    }
    pairs.emplace_back("url", renderText(split.Address));
  }
  if (list) {
    for (const auto& entry : *list) {
      if (!base::ValidUTF8(entry)) return Error("proxy.no_proxy: the value is no valid UTF-8 text");
    }
    QV_RETURN_IF_ERROR(netproxy::ValidateExceptions(*list));
    pairs.emplace_back("no_proxy", renderList(netproxy::SplitList(*list)));
  }
  if (pairs.empty()) return Ok();
  return writeSectionValues(path, "proxy", pairs);
}

}  // namespace

Result<MasterKeyResult> EnsureMasterKey(std::string_view path, Config& cfg) {
  if (!cfg.Server.MasterKey.empty()) return MasterKeyResult{};
  QV_ASSIGN_OR_RETURN(auto key, generateMasterKey());
  auto used = base::UTF8Of(configPath(path));
  QV_RETURN_IF_ERROR(persistMasterKey(used, key));
  cfg.Server.MasterKey = key;
  return MasterKeyResult{.Generated = true, .Path = used};
}

Result<void> SaveDNSResolvers(std::string_view path, const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    if (resolvers::Normalize({e}).empty()) {
      return Error("invalid resolver " + base::Quote(e) + ": expected a preset code, an address or host:port");
    }
  }
  return writeConfigList(base::UTF8Of(configPath(path)), "server", "dns_resolvers", entries);
}

Result<void> SaveProxyURL(std::string_view path, std::string_view url) { return saveProxy(path, url, nullptr); }

Result<void> SaveProxyExceptions(std::string_view path, const std::vector<std::string>& list) {
  return saveProxy(path, std::nullopt, &list);
}

Result<void> SaveHTTPAddr(std::string_view path, std::string_view address) {
  QV_RETURN_IF_ERROR(CheckHTTPAddr(address));
  return writeConfigEntry(path, "server", "http_addr", address);
}

Result<void> SaveTLS(std::string_view path, std::string_view cert_file, std::string_view key_file) {
  return writeSectionEntries(path, "server", {{"tls_cert", std::string(cert_file)}, {"tls_key", std::string(key_file)}});
}

}  // namespace quorvane::config
