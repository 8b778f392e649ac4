// The running Docker containers, read once per scan from the docker command
// line, the mapping of a container path to the host, and the engine's own
// find.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"

namespace quorvane::discover {
namespace {

constexpr std::size_t kMaxListedContainers = 8;

using nlohmann::json;

// A member that may be missing or null, else of the wanted kind.
const json* InspectMember(const json& obj, const char* key, json::value_t want) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  const bool fits = want == json::value_t::boolean ? it->is_boolean() : it->type() == want;
  if (!fits) throw std::invalid_argument(std::string("member ") + key + " has the wrong type");
  return &*it;
}

std::string InspectText(const json& obj, const char* key) {
  const json* v = InspectMember(obj, key, json::value_t::string);
  return v ? v->get<std::string>() : std::string();
}

std::string CleanSlashPath(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

bool isNoCommand(const Error& err) {
  const auto* l = i18n::AsLocalized(err);
  return l != nullptr && l->Key == "err.scan.no_command";
}

std::string dockerContainer::name() const { return Name.starts_with('/') ? Name.substr(1) : Name; }

std::vector<std::string> dockerContainer::hostPorts(std::string_view port) const {
  std::vector<std::string> out;
  auto it = HostConfig.PortBindings.find(std::string(port) + "/tcp");
  if (it == HostConfig.PortBindings.end()) return out;
  for (const auto& b : it->second) {
    if (!b.HostPort.empty()) out.push_back(b.HostPort);
  }
  return out;
}

std::string mountToHost(const std::vector<dockerMount>& mounts, std::string_view raw) {
  // Cleaned first, as the container itself reads it: ".." cannot climb out
  // of a mount into the host's own folders.
  if (!raw.starts_with('/')) return {};
  const std::string cleaned = CleanSlashPath(std::string(raw));
  const std::string_view path = cleaned;
  const dockerMount* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& m : mounts) {
    std::string_view dest = m.Destination;
    if (dest.ends_with('/')) dest.remove_suffix(1);
    const bool covers = path == m.Destination || (path.starts_with(dest) && path.size() > dest.size() &&
                                                  path[dest.size()] == '/');
    if (!covers || m.Destination.empty()) continue;
    if (best == nullptr || dest.size() > bestLen) {
      best = &m;
      bestLen = dest.size();
    }
  }
  if (best == nullptr) return {};
  const std::string_view rest = path.substr(std::min(bestLen, path.size()));
  return CleanSlashPath(best->Source + "/" + std::string(rest));
}

std::string dockerContainer::toHost(std::string_view raw) const { return mountToHost(Mounts, raw); }

Result<std::vector<dockerContainer>> parseInspect(std::string_view output) {
  auto fail = [](std::string why) { return Error("decode docker inspect: " + why); };
  if (jsonTooDeep(output, kMaxJSONDepth)) return fail("nested too deep");
  json doc = json::parse(output, nullptr, false);
  if (doc.is_discarded()) return fail("not JSON");
  if (!doc.is_array()) return fail("not an array");
  std::vector<dockerContainer> out;
  try {
    for (const auto& item : doc) {
      if (!item.is_object()) throw std::invalid_argument("an entry is not an object");
      dockerContainer c;
      c.Name = InspectText(item, "Name");
      if (const json* args = InspectMember(item, "Args", json::value_t::array)) {
        for (const auto& a : *args) {
          if (!a.is_string()) throw std::invalid_argument("an argument is not text");
          c.Args.push_back(a.get<std::string>());
        }
      }
      if (const json* config = InspectMember(item, "Config", json::value_t::object)) {
        c.Config.Image = InspectText(*config, "Image");
        if (const json* labels = InspectMember(*config, "Labels", json::value_t::object)) {
          for (const auto& [k, v] : labels->items()) {
            if (!v.is_string()) throw std::invalid_argument("label " + k + " is not text");
            c.Config.Labels[k] = v.get<std::string>();
          }
        }
      }
      if (const json* mounts = InspectMember(item, "Mounts", json::value_t::array)) {
        for (const auto& m : *mounts) {
          if (!m.is_object()) throw std::invalid_argument("a mount is not an object");
          const json* rw = InspectMember(m, "RW", json::value_t::boolean);
          c.Mounts.push_back({InspectText(m, "Source"), InspectText(m, "Destination"), rw != nullptr && rw->get<bool>()});
        }
      }
      if (const json* host = InspectMember(item, "HostConfig", json::value_t::object)) {
        if (const json* ports = InspectMember(*host, "PortBindings", json::value_t::object)) {
          for (const auto& [k, list] : ports->items()) {
            auto& into = c.HostConfig.PortBindings[k];
            if (list.is_null()) continue;
            if (!list.is_array()) throw std::invalid_argument("bindings of " + k + " are not a list");
            for (const auto& b : list) {
              if (!b.is_object()) throw std::invalid_argument("a binding is not an object");
              into.push_back({InspectText(b, "HostIp"), InspectText(b, "HostPort")});
            }
          }
        }
      }
      out.push_back(std::move(c));
    }
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  return out;
}

std::pair<const std::vector<dockerContainer>&, const std::optional<Error>&> env::containers(
    const base::Context& ctx) {
  if (!docker) {
    docker.emplace();
    RunOutput ids = run(ctx, "docker", {"ps", "-q"});
    if (ids.Err) {
      docker->err = std::move(ids.Err);
    } else {
      std::vector<std::string> args = {"inspect"};
      for (auto id : base::Fields(ids.Output)) args.emplace_back(id);
      if (args.size() > 1) {
        RunOutput got = run(ctx, "docker", args);
        if (got.Err) {
          docker->err = std::move(got.Err);
        } else if (auto list = parseInspect(got.Output)) {
          docker->containers = std::move(*list);
        } else {
          docker->err = std::move(list).error();
        }
      }
    }
  }
  return {docker->containers, docker->err};
}

scanResult scanDocker(const base::Context& ctx, env& e) {
  auto [list, err] = e.containers(ctx);
  if (err) {
    if (isNoCommand(*err)) return {};
    return {{}, *err};
  }
  std::vector<std::string> names;
  for (const auto& c : list) names.push_back(c.name());
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxListedContainers) {
    names.resize(kMaxListedContainers);
    names.emplace_back("\u2026");
  }
  found f;
  f.app.Kind = "docker";
  f.app.Name = base::Join(names, ", ");
  f.app.Source = "docker ps";
  return {{std::move(f)}, std::nullopt};
}

}  // namespace quorvane::discover
