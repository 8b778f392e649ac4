// Self-update from the signed release the server relays, the clean-up of
// its files at start and the restart of the service.
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "agent.h"
#include "answer.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "install.h"
#include "ossl/ossl.h"
#include "program_identity.h"
#include "version/version.h"

namespace quorvane::agentcmd {
namespace {

namespace fs = std::filesystem;

// What of a test run's output is kept: enough for the version line and a
// readable reason, never a flood in the log.
constexpr std::size_t kTestRunOutputBytes = 4096;
constexpr std::size_t kErrorBodyBytes = 500;

Result<std::string> releaseAnswerBytes(const nlohmann::json& answer, std::string_view key) {
  QV_ASSIGN_OR_RETURN(std::string text, answerText(answer, key));
  auto bytes = base::DecodeBase64(text);
  if (!bytes) return Error(fmt::format("decode the server's answer: {} is not base64", key));
  return bytes;
}

Result<void> writeNewProgramFile(const fs::path& path, std::string_view bytes) {
  // Written whole and then renamed onto path, with the execute bits the
  // test run needs whatever the umask.
  if (auto written = base::WriteFileAtomic(path, bytes, base::FileMode::Executable); !written) {
    return Wrap("write " + base::UTF8Of(path), std::move(written).error());
  }
  return Ok();
}

}  // namespace

std::function<Result<std::filesystem::path>()> runningProgram = [] { return hostRunningProgram(); };

std::function<Result<updatesig::Trust>()> builtinUpdateTrust = [] { return updatesig::Embedded(); };

void cleanupUpdate() {
  auto program = runningProgram();
  if (!program) return;
  std::error_code ec;
  fs::remove(programWithSuffix(*program, ".old"), ec);
  fs::remove(programWithSuffix(*program, ".new"), ec);
  (void)base::RemoveUpdateTemps(*program);
}

std::filesystem::path agent::updateFloorPath() const { return dataDir() / kUpdateFloorFile; }

void agent::updateNow(const base::Context& ctx) {
  if (!restart) {
    logger->Warn("the server asked for an update, but the agent does not run as a service; ignored");
    return;
  }
  logger->Info("updating on the server's request");
  auto r = update(ctx);
  if (r) {
    logger->Info("new program in place; restarting");
    if (auto restarted = restart(); !restarted) {
      logger->Error("restart after the update failed", {{"error", restarted.error()}});
    }
    return;
  }
  if (r.error().Is(errNoSignedRelease)) {
    logger->Warn(
        "not updating: the server has no signed release of the agent to hand out (a server older than this agent, or "
        "one that could not load the manifest of its release from the update feed); the agent keeps running in its "
        "current version",
        {{"version", version}, {"error", r.error()}});
    return;
  }
  logger->Error("update failed; the agent keeps running in its current version", {{"error", r.error()}});
}

Result<void> agent::update(const base::Context& ctx) {
  QV_ASSIGN_OR_RETURN(fs::path program, runningProgram());
  std::error_code ec;
  if (fs::path resolved = fs::canonical(program, ec); !ec) program = resolved;
  QV_ASSIGN_OR_RETURN(selfupdate::Manifest release, signedRelease(ctx));
  if (!selfupdate::newer(release.Version, version)) {
    return Error(fmt::format("the server's release {} is not newer than this agent ({}); not installed",
                             release.Version, version));
  }
  const std::string key = selfupdate::BinaryKey(version::OS(), version::Arch(), "quorvane-agent");
  auto listed = release.Binaries.find(key);
  if (listed == release.Binaries.end() || listed->second.SHA256.empty()) {
    return Error(fmt::format("release {} lists no agent for {}; not installed", release.Version, key));
  }
  const std::string& want = listed->second.SHA256;
  QV_ASSIGN_OR_RETURN(std::string bytes,
                      download(ctx, "/api/v1/agents/" + pathSegment(agentID()) + "/program?platform=" + version::Platform()));
  const std::string got = ossl::Hex(ossl::SHA256(bytes), ossl::HexCase::Lower);
  if (base::ToLowerASCII(want) != got) {
    return Error(fmt::format(
        "the program the server handed out (sha256 {}) is not the one signed for {} in release {} (sha256 {}); "
        "nothing of it was run",
        got, key, release.Version, want));
  }
  const fs::path next = programWithSuffix(program, ".new");
  QV_RETURN_IF_ERROR(writeNewProgramFile(next, bytes));
  if (auto checked = checkProgram(ctx, next); !checked) {
    fs::remove(next, ec);
    return checked;
  }
  logger->Info("signed agent program verified", {{"from", version}, {"to", release.Version}, {"sha256", want}});
  return swapProgram(next, program);
}

Result<selfupdate::Manifest> agent::signedRelease(const base::Context& ctx) {
  nlohmann::json answer;
  if (auto r = doRequest(ctx, "GET", "/api/v1/agents/" + pathSegment(agentID()) + "/release", std::nullopt, &answer); !r) {
    if (const int status = refusedStatus(r.error()); status == 404 || status == 405) {
      return Error(std::string(errNoSignedRelease.Text) + ": " + r.error().Message()).Tag(errNoSignedRelease);
    }
    return Wrap("fetch the signed release", std::move(r).error());
  }
  auto manifest = releaseAnswerBytes(answer, "manifest");
  if (!manifest) return Wrap("fetch the signed release", std::move(manifest).error());
  auto signature = releaseAnswerBytes(answer, "signature");
  if (!signature) return Wrap("fetch the signed release", std::move(signature).error());
  updatesig::Trust roots;
  if (updateTrust) {
    roots = *updateTrust;
  } else if (auto built = builtinUpdateTrust()) {
    roots = *built;
  }
  auto verified = selfupdate::VerifySigned(roots, *manifest, *signature, updateFloorPath(), clock);
  if (!verified) return Wrap("the release the server handed out is not signed by dorvik", std::move(verified).error());
  return std::move(verified->Manifest);
}

Result<std::string> agent::download(const base::Context& ctx, std::string_view path) const {
  auto [limited, cancel] = base::WithTimeout(ctx, kDownloadTimeout);
  clientPtr c = httpClient();
  httpc::Request req;
  req.URL = serverAddress() + std::string(path);
  req.Header.emplace_back("Authorization", "Bearer " + std::string(agentSecret().View()));
  req.Timeout = std::chrono::nanoseconds{0};
  req.MaxResponseBytes = kMaxProgramBytes + 1;
  req.WhenTooLarge = httpc::OverLimit::Truncate;
  req.InsecureSkipVerify = c->TLS.InsecureSkipVerify;
  req.VerifyPeer = c->TLS.VerifyPeer;
  req.ClientCertPEM = c->ClientCertPEM;
  req.ClientKeyPEM = c->ClientKeyPEM.Clone();
  req.Pool = c->Pool;
  auto resp = httpc::Do(limited, req);
  cancel();
  if (!resp) return std::move(resp).error();
  if (resp->Status != 200) {
    return refusedError(resp->Status, std::string_view(resp->Body).substr(0, kErrorBodyBytes));
  }
  if (resp->Body.size() > kMaxProgramBytes) return Error("program larger than allowed");
  std::string_view said = base::TrimSpace(resp->Get("X-Quorvane-SHA256"));
  if (!said.empty()) {
    const std::string got = ossl::Hex(ossl::SHA256(resp->Body), ossl::HexCase::Lower);
    if (base::ToLowerASCII(said) != got) {
      return Error(fmt::format("digest mismatch: server says {}, got {}", base::Quote(said), got));
    }
  }
  return std::move(resp->Body);
}

Result<void> checkProgram(const base::Context& ctx, const std::filesystem::path& path) {
  auto ran = base::RunCommand(ctx, {.Args = {base::UTF8Of(path), "-version"},
                                    .Env = std::nullopt,
                                    .Dir = {},
                                    .Stdin = {},
                                    .Timeout = kTestRunTimeout,
                                    .MaxOutput = kTestRunOutputBytes,
                                    .StderrToNull = false});
  if (!ran) return Wrap("the new program does not start", std::move(ran).error());
  std::string_view output = base::TrimSpace(ran->Output);
  if (ran->ExitCode != 0) {
    std::string why = ran->Signal != 0 ? fmt::format("ended by signal {}", ran->Signal)
                                       : fmt::format("exit status {}", ran->ExitCode);
    return Error(fmt::format("the new program does not start: {}: {}", why, output));
  }
  if (!output.starts_with("quorvane-agent")) return Error(fmt::format("the new program is not the agent: {}", output));
  return Ok();
}

}  // namespace quorvane::agentcmd
