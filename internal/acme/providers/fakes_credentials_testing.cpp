// The credentials each fake accepts, with the API addresses pointed at a
// given root.

#include <nlohmann/json.hpp>

#include "acme/providers/fakes_testing.h"

namespace quorvane::acme::providers::fake {
namespace {

std::string GoogleAccount(const std::string& root, const std::string& key) {
  return nlohmann::json({{"type", "service_account"}, {"project_id", "project-1"}, {"private_key_id", "kid-1"},
                         {"private_key", key}, {"client_email", "dns@project-1.iam.gserviceaccount.com"},
                         {"token_uri", root + "/token"}}).dump();
}

}  // namespace

Credential GoodCredential(std::string_view code, const Server& fake, std::string_view root_view) {
  const std::string root(root_view);
  auto under = [&](std::initializer_list<std::pair<const char*, const char*>> bases) {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& [c, path] : bases) out[c] = root + path;
    return out;
  };
  if (code == "hetzner") return {{{"HETZNER_API_TOKEN", "good-hetzner"}}, under({{"hetzner", "/v1"}})};
  if (code == "cloudflare") {
    return {{{"CF_DNS_API_TOKEN", "good-cloudflare"}, {"CLOUDFLARE_BASE_URL", root + "/client/v4"}}, {}};
  }
  if (code == "route53") {
    return {{{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"}, {"AWS_SECRET_ACCESS_KEY", "good-route53"}, {"AWS_MAX_RETRIES", "0"}},
            under({{"route53", ""}})};
  }
  if (code == "azuredns") {
    return {{{"AZURE_CLIENT_ID", "client-1"}, {"AZURE_CLIENT_SECRET", "good-azuredns"}, {"AZURE_TENANT_ID", "tenant-1"},
             {"AZURE_SUBSCRIPTION_ID", "sub-1"}},
            under({{"azuredns", ""}})};
  }
  if (code == "gcloud") {
    return {{{"GCE_SERVICE_ACCOUNT", GoogleAccount(root, fake.Material("private_key"))}}, under({{"gcloud", ""}})};
  }
  if (code == "digitalocean") return {{{"DO_AUTH_TOKEN", "good-digitalocean"}, {"DO_API_URL", root}}, {}};
  if (code == "desec") return {{{"DESEC_TOKEN", "good-desec"}}, under({{"desec", "/api/v1"}})};
  if (code == "inwx") {
    return {{{"INWX_USERNAME", "inwx-user"}, {"INWX_PASSWORD", "good-inwx"},
             {"INWX_SHARED_SECRET", fake.Material("shared_secret")}},
            under({{"inwx", "/jsonrpc/"}})};
  }
  if (code == "netcup") {
    return {{{"NETCUP_CUSTOMER_NUMBER", "12345"}, {"NETCUP_API_KEY", "good-key"}, {"NETCUP_API_PASSWORD", "good-netcup"}},
            under({{"netcup", "/run/webservice/servers/endpoint.php?JSON"}})};
  }
  if (code == "godaddy") {
    return {{{"GODADDY_API_KEY", "good-key"}, {"GODADDY_API_SECRET", "good-godaddy"}}, under({{"godaddy", ""}})};
  }
  if (code == "ionos") return {{{"IONOS_API_KEY", "pub.good-ionos"}}, under({{"ionos", "/dns"}})};
  if (code == "ovh") {
    return {{{"OVH_ENDPOINT", root + "/1.0"}, {"OVH_APPLICATION_KEY", "app-key"}, {"OVH_APPLICATION_SECRET", "good-ovh"},
             {"OVH_CONSUMER_KEY", "consumer-key"}},
            {}};
  }
  if (code == "namecheap") {
    return {{{"NAMECHEAP_API_USER", "nc-user"}, {"NAMECHEAP_API_KEY", "good-namecheap"}},
            under({{"namecheap", "/xml.response"}, {"namecheap-ip", "/getip"}})};
  }
  if (code == "vultr") return {{{"VULTR_API_KEY", "good-vultr"}}, under({{"vultr", "/v2"}})};
  if (code == "linode") return {{{"LINODE_TOKEN", "good-linode"}}, under({{"linode", "/v4"}})};
  if (code == "scaleway") {
    return {{{"SCW_SECRET_KEY", "good-scaleway"}, {"SCW_PROJECT_ID", "proj-1"}}, under({{"scaleway", "/domain/v2beta1"}})};
  }
  if (auto c = DDNSCredential(code, fake, root)) return *c;
  if (auto rest = RESTCredential(code, root)) return *rest;
  if (auto sig = SignedCredential(code, fake, root)) return *sig;
  if (auto identity = IdentityCredential(code, fake, root)) return *identity;
  if (auto keyed = KeyAuthCredential(code, root)) return *keyed;
  if (auto registrar = RegistrarCredential(code, root)) return *registrar;
  if (auto panel = PanelCredential(code, fake, root)) return *panel;
  if (auto hosting = HostingCredential(code, root)) return *hosting;
  if (auto rpc = RPCRegistrarCredential(code, root)) return *rpc;
  return {};
}

std::string GoogleAccountForTest(const Server& fake, const std::string& key) { return GoogleAccount(fake.Root(), key); }

}  // namespace quorvane::acme::providers::fake
