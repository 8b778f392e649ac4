// The line-preserving writers of the configuration file. For a file that
// loads, every writer that succeeds must leave a file that still loads,
// gives back the value written and keeps every comment line.

#include <algorithm>
#include <functional>
#include <map>

#include "base/file.h"
#include "config/config.h"
#include "config/settings.h"
#include "config/writer.h"
#include "fuzz.h"

namespace {

using namespace quorvane;

// Lines end in LF, CRLF or a lone CR, as the writer reads them.
std::vector<std::string> CommentLines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\r' && text[i] != '\n') continue;
    std::string_view line = text.substr(start, i - start);
    if (line.starts_with("#")) out.emplace_back(line);
    if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return out;
}

std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += "[" + s + "]";
  return out;
}

struct Edit {
  std::string_view name;
  // Writes into the file; false when the writer refused.
  std::function<bool(const std::string& path, config::Config& cfg)> write;
  // What the reloaded configuration must show; empty text when it does.
  std::function<std::string(const std::string& path, const config::Config& before, const config::Config& after)>
      check;
};

std::string Want(std::string_view what, std::string_view got, std::string_view want) {
  if (got == want) return {};
  return std::string(what) + " is \"" + std::string(got) + "\", want \"" + std::string(want) + "\"";
}

const std::vector<std::string> kResolvers = {"1.1.1.1", "9.9.9.9:53"};
const std::vector<std::string> kExceptions = {"localhost", ".example.test"};

const Edit kEdits[] = {
    {.name = "SaveHTTPAddr",
     .write = [](const std::string& p, config::Config&) { return config::SaveHTTPAddr(p, "127.0.0.1:9443").has_value(); },
     .check = [](const std::string&, const config::Config&, const config::Config& c) {
       return Want("server.http_addr", c.Server.HTTPAddr, "127.0.0.1:9443");
     }},
    {.name = "SaveDNSResolvers",
     .write = [](const std::string& p, config::Config&) { return config::SaveDNSResolvers(p, kResolvers).has_value(); },
     .check = [](const std::string&, const config::Config&, const config::Config& c) {
       return Want("server.dns_resolvers", Joined(c.Server.DNSResolvers), Joined(kResolvers));
     }},
    {.name = "SaveProxyURL",
     .write = [](const std::string& p,
                 config::Config&) { return config::SaveProxyURL(p, "http://proxy.example.test:3128").has_value(); },
     .check = [](const std::string&, const config::Config&, const config::Config& c) {
       return Want("proxy.url", c.Proxy.URL, "http://proxy.example.test:3128");
     }},
    {.name = "SaveProxyExceptions",
     .write = [](const std::string& p,
                 config::Config&) { return config::SaveProxyExceptions(p, kExceptions).has_value(); },
     .check = [](const std::string&, const config::Config&, const config::Config& c) {
       return Want("proxy.no_proxy", Joined(c.Proxy.NoProxy), Joined(kExceptions));
     }},
    {.name = "SaveTLS",
     .write = [](const std::string& p, config::Config&) { return config::SaveTLS(p, "web.crt", "web.key").has_value(); },
     .check = [](const std::string&, const config::Config&, const config::Config& c) {
       std::string err = Want("server.tls_cert", c.Server.TLSCert, "web.crt");
       return err.empty() ? Want("server.tls_key", c.Server.TLSKey, "web.key") : err;
     }},
    {.name = "EnsureMasterKey",
     .write = [](const std::string& p, config::Config& cfg) {
       cfg.Server.MasterKey.clear();
       auto r = config::EnsureMasterKey(p, cfg);
       return r && r->Generated;
     },
     .check = [](const std::string&, const config::Config& before, const config::Config& c) {
       return Want("server.master_key", c.Server.MasterKey, before.Server.MasterKey);
     }},
    {.name = "SaveSettings",
     .write = [](const std::string& p, config::Config&) {
       const std::map<std::string, std::string> submitted = {{"logging.level", "debug"},
                                                             {"auth.ldap.url", "ldaps://dir.example.test:636"}};
       return config::SaveSettings(p, submitted, {}).has_value();
     },
     .check = [](const std::string& p, const config::Config&, const config::Config&) {
       auto view = config::LoadSettings(p, {});
       if (!view) return "the settings page cannot load the file: " + view.error().Message();
       std::string err = Want("logging.level", view->Values["logging.level"], "debug");
       return err.empty() ? Want("auth.ldap.url", view->Values["auth.ldap.url"], "ldaps://dir.example.test:636") : err;
     }},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16 * 1024) return 0;
  const std::string_view original = fuzz::AsText(data, size);
  const std::vector<std::string> comments = CommentLines(original);
  const std::string path = fuzz::WriteScratch("config.yaml", original).string();
  auto before = config::Load(path, {});
  if (!before) return 0;  // the writers promise nothing for a file that does not load
  for (const Edit& edit : kEdits) {
    fuzz::WriteScratch("config.yaml", original);
    config::Config cfg = *before;
    if (!edit.write(path, cfg)) continue;
    auto written = base::ReadFile(path);
    if (!written) fuzz::Fail("the written file cannot be read", written.error().Message());
    auto after = config::Load(path, {});
    if (!after) {
      fuzz::Fail(std::string(edit.name) + " left a file that does not load: " + after.error().Message(),
                 "--- written:\n" + *written);
    }
    std::string wrong = edit.check(path, cfg, *after);
    if (!wrong.empty()) fuzz::Fail(std::string(edit.name) + ": " + wrong, "--- written:\n" + *written);
    std::vector<std::string> kept = CommentLines(*written);
    for (const auto& line : comments) {
      if (std::find(kept.begin(), kept.end(), line) == kept.end()) {
        fuzz::Fail(std::string(edit.name) + " dropped the comment line \"" + line + "\"", "--- written:\n" + *written);
      }
    }
  }
  return 0;
}
