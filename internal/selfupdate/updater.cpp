#include "selfupdate/updater.h"

#include "base/strings.h"
#include "httpd/headers.h"
#include "netproxy/proxy.h"
#include "ossl/ossl.h"
#include "selfupdate/updates.h"
#include "selfupdate/verify_internal.h"
#include "version/version.h"

namespace quorvane::selfupdate {

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {
  while (options_.FeedBase.ends_with('/')) options_.FeedBase.pop_back();
}

bool Updater::Enabled() const { return !options_.FeedBase.empty() && options_.Trust.has_value(); }

std::string Updater::ChannelURL(std::string_view running) const {
  if (options_.FeedBase.empty()) return "";
  return selfupdate::ChannelURL(options_.FeedBase, RunningChannelMajor(running));
}

Result<std::string> Updater::get(const base::Context& ctx, const std::string& url) const {
  httpc::Request req;
  req.URL = url;
  req.Header = {{"Cache-Control", "no-cache"}};
  req.Timeout = options_.Client.Timeout;
  req.MaxResponseBytes = BuiltInFeedLimit();
  req.WhenTooLarge = httpc::OverLimit::Truncate;
  req.CAPEM = options_.Client.CAPEM;
  if (options_.Client.Proxy) {
    req.Proxy = *options_.Client.Proxy;
  } else if (auto proxy = netproxy::ProcessSelector().ProxyFor(url)) {
    req.Proxy.URL = *proxy;
  }
  // Transport errors stay as they are: the manager tells their classes apart.
  QV_ASSIGN_OR_RETURN(httpc::Response res, httpc::Do(ctx, req));
  if (res.Status != 200) {
    return Error("GET " + url + ": " + std::to_string(res.Status) + " " +
                 std::string(httpd::StatusText(static_cast<int>(res.Status))));
  }
  return std::move(res.Body);
}

namespace {
std::filesystem::path floorOf(const std::filesystem::path& program) {
  if (program.empty()) return {};
  return program.string() + ".update-crl";
}
}  // namespace

Result<void> Updater::verifyManifest(std::string_view raw, std::string_view bundle) const {
  return verifyBundle(*options_.Trust, raw, bundle, floorOf(options_.Program), *options_.Clock);
}

Result<SignedManifest> Updater::channelManifest(const base::Context& ctx, const std::string& channel) const {
  QV_ASSIGN_OR_RETURN(std::string raw, get(ctx, channel + "/latest.json"));
  auto bundle = get(ctx, channel + "/latest.json.casig");
  if (!bundle) return Wrap("fetch signature", std::move(bundle).error());
  if (auto verified = verifyManifest(raw, *bundle); !verified) {
    return Wrap("release manifest signature is invalid", std::move(verified).error());
  }
  auto manifest = DecodeManifest(raw);
  if (!manifest) return Wrap("decode manifest", std::move(manifest).error());
  return SignedManifest{.Manifest = std::move(*manifest), .Raw = std::move(raw), .Bundle = std::move(*bundle)};
}

std::optional<Manifest> Updater::nextMajors(const base::Context& ctx, std::int64_t major,
                                            std::string_view running) const {
  std::optional<Manifest> candidate;
  for (std::int64_t n = major + 1; n <= major + 3; n++) {
    // A channel that cannot be read or verified counts as not there.
    auto m = channelManifest(ctx, selfupdate::ChannelURL(options_.FeedBase, n));
    if (!m) break;
    if (MajorOf(m->Manifest.Version) == n && newer(m->Manifest.Version, running)) candidate = std::move(m->Manifest);
  }
  return candidate;
}

Result<Release> Updater::Check(const base::Context& ctx, std::string_view running) const {
  if (!Enabled()) return Error("self-update is not configured");
  const std::int64_t major = RunningChannelMajor(running);
  QV_ASSIGN_OR_RETURN(SignedManifest signed_manifest,
                      channelManifest(ctx, selfupdate::ChannelURL(options_.FeedBase, major)));
  Release release;
  release.Next = nextMajors(ctx, major, running);
  release.Manifest = signed_manifest.Manifest;
  if (signed_manifest.Manifest.MajorMismatch(major)) {
    release.MajorMismatch = true;
  } else {
    release.Available = newer(signed_manifest.Manifest.Version, running);
  }
  release.Signed = std::move(signed_manifest);
  return release;
}

std::string Updater::resolve(const Manifest& manifest, const std::string& url) const {
  if (url.find("://") != std::string::npos) return url;
  std::string_view rel = url;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  return selfupdate::ChannelURL(options_.FeedBase, manifest.ChannelMajor()) + "/" + std::string(rel);
}

Result<std::string> Updater::Fetch(const base::Context& ctx, std::string_view os, std::string_view arch,
                                   std::string_view name, const Manifest& manifest) const {
  const std::string key = BinaryKey(os, arch, name);
  auto it = manifest.Binaries.find(key);
  if (it == manifest.Binaries.end()) return Error("no binary for " + key + " in release " + manifest.Version);
  auto bytes = get(ctx, resolve(manifest, it->second.URL));
  if (!bytes) return Wrap("download binary", std::move(bytes).error());
  std::string got = ossl::Hex(ossl::SHA256(*bytes), ossl::HexCase::Lower);
  if (!base::EqualFoldASCII(got, it->second.SHA256)) {
    return Error("checksum mismatch: expected " + it->second.SHA256 + ", got " + got);
  }
  return std::move(*bytes);
}

Result<void> Updater::Apply(const base::Context& ctx, std::string_view name, const Manifest& manifest,
                            std::string_view running) const {
  // This build's own words: a program for another system must never land here.
  QV_ASSIGN_OR_RETURN(std::string bytes, Fetch(ctx, version::OS(), version::Arch(), name, manifest));
  if (options_.Program.empty()) return Error("find the program file: the system does not tell it");
  const Installation at{.Program = options_.Program, .Clock = options_.Clock};
  return replaceExecutable(ctx, at, bytes, running, manifest.Version);
}

Result<SignedManifest> Updater::VerifyKept(std::string_view raw, std::string_view bundle) const {
  if (!Enabled()) return ErrNotConfigured();
  return VerifySigned(*options_.Trust, raw, bundle, floorOf(options_.Program), *options_.Clock);
}

}  // namespace quorvane::selfupdate
