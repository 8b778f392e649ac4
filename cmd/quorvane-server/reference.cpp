#include "reference.h"

#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/strings.h"
#include "cli/flags.h"
#include "dispatch.h"
#include "obtain.h"

namespace quorvane::servercmd {
namespace {

constexpr const char* kServer = "quorvane-server";
constexpr const char* kAgent = "quorvane-agent";
constexpr std::string_view kServiceActions[] = {"install", "uninstall", "start", "stop", "restart", "status"};

// The flags of a set in name order, each as an entry after prefix.
void appendFlags(std::vector<cliEntry>& out, const cli::FlagSet& flags, std::string_view prefix) {
  flags.VisitAll([&](std::string_view name, std::string_view def) {
    out.push_back({kServer, std::string(prefix) + "-" + std::string(name), std::string(def)});
  });
}

void appendServiceEntries(std::vector<cliEntry>& out, const char* program, std::string_view configDefault) {
  for (auto action : kServiceActions) out.push_back({program, "service " + std::string(action), ""});
  out.push_back({program, "service install -config", std::string(configDefault)});
}

std::vector<cliEntry> cliEntries() {
  std::vector<cliEntry> out;
  {
    cli::FlagSet flags(kServer);
    auto bound = defineServerFlags(flags);
    appendFlags(out, flags, "");
  }
  out.push_back({kServer, "obtain", ""});
  {
    cli::FlagSet flags("obtain");
    auto bound = defineObtainFlags(flags);
    appendFlags(out, flags, "obtain ");
  }
  appendServiceEntries(out, kServer, "config.yaml");
  out.push_back({kServer, "rollback", ""});
  out.push_back({kServer, "reset-2fa", ""});
  {
    cli::FlagSet flags("quorvane-server reset-2fa");
    std::string config;
    flags.StringVar(&config, "config", "", "path to YAML config file");
    appendFlags(out, flags, "reset-2fa ");
  }
  out.push_back({kServer, "version", ""});
  out.push_back({kAgent, "-config", ""});
  out.push_back({kAgent, "-version", "false"});
  out.push_back({kAgent, "check", ""});
  out.push_back({kAgent, "uninstall", ""});
  out.push_back({kAgent, "uninstall -dir", "C:\\Program Files\\Quorvane Agent | /opt/quorvane-agent"});
  appendServiceEntries(out, kAgent, "agent.yaml");
  return out;
}

}  // namespace

reference buildReference() {
  reference ref;
  ref.config = config::Reference();
  ref.cli = cliEntries();
  ref.api = web::APIRoutes();
  ref.keys = tui::KeyBindings();
  return ref;
}

Result<std::string> marshalReference(const reference& ref) {
  using nlohmann::ordered_json;
  ordered_json doc;
  doc["product"] = ref.product;
  ordered_json config = ordered_json::array();
  for (const auto& k : ref.config) {
    config.push_back({{"key", k.Key}, {"type", k.Type}, {"default", k.Default}, {"env", k.Env}});
  }
  doc["config"] = std::move(config);
  ordered_json cli = ordered_json::array();
  for (const auto& e : ref.cli) {
    ordered_json entry = {{"program", e.program}, {"name", e.name}};
    if (!e.def.empty()) entry["default"] = e.def;
    cli.push_back(std::move(entry));
  }
  doc["cli"] = std::move(cli);
  ordered_json api = ordered_json::array();
  for (const auto& r : ref.api) api.push_back({{"route", r.Pattern}, {"access", r.Access}});
  doc["api"] = std::move(api);
  ordered_json keys = ordered_json::array();
  for (const auto& k : ref.keys) {
    ordered_json names = ordered_json::array();
    for (auto name : k.Keys) names.push_back(std::string(name));
    keys.push_back({{"id", std::string(k.ID)}, {"keys", std::move(names)}, {"label", std::string(k.Label)}});
  }
  doc["keys"] = std::move(keys);
  try {
    return doc.dump(2, ' ', false, ordered_json::error_handler_t::strict) + "\n";
  } catch (const ordered_json::exception& e) {
    return Error(std::string("encode reference: ") + e.what());
  }
}

Result<void> writeReference(std::FILE* out) {
  QV_ASSIGN_OR_RETURN(std::string doc, marshalReference(buildReference()));
  errno = 0;
  const std::size_t written = std::fwrite(doc.data(), 1, doc.size(), out);
  if (written != doc.size() || std::fflush(out) != 0) {
    return Error("write reference: " + base::ErrnoText(errno != 0 ? errno : EIO));
  }
  return Ok();
}

}  // namespace quorvane::servercmd
