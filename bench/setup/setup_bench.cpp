// Staging and swapping a payload of gzip programs on the fake system, as a
// fresh install does it (stream each member through zlib to the disk,
// flush it, read it back for its checksum, rename it into place), beside
// `gzip -dc` of the same members into files plus `sha256sum` of those
// files, in the same run. The peak memory of the install is taken at 20 MiB
// and at 200 MiB of programs: it must not grow with the payload.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/file.h"
#include "base/must_testing.h"
#include "base/process.h"
#include "logging/logging.h"
#include "winsetup/archive.h"
#include "winsetup/sequence.h"
#include "winsetup/setup_build.h"
#include "winsetup/system_testing.h"
#include "../small.h"
#include "../temp_dir.h"

namespace {

using namespace quorvane;
namespace fs = std::filesystem;
using quorvane::base::testing::Must;
using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Program-like bytes: runs of random words repeated with changes, which
// gzip shrinks to about a third as it does real programs.
void WriteProgram(const fs::path& path, std::size_t bytes, unsigned seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937 rng(seed);
  std::vector<char> block(64 * 1024);
  for (auto& c : block) c = static_cast<char>(rng() % 64 + 32);
  std::size_t done = 0;
  while (done < bytes) {
    for (int i = 0; i < 4096; ++i) block[rng() % block.size()] = static_cast<char>(rng());
    const std::size_t n = std::min(block.size(), bytes - done);
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  if (!out) {
    std::fprintf(stderr, "write %s failed\n", path.string().c_str());
    std::exit(1);
  }
}

// The peak resident memory of this process since the last reset, in KiB.
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct measured {
  double install_ms = 0, reference_ms = 0;
  long peak_kib = 0, base_kib = 0;
};

measured Measure(const fs::path& root, std::size_t mib) {
  const fs::path files = root / fmt::format("files-{}", mib);
  const std::size_t bytes = mib << 20;
  WriteProgram(files / "quorvane-server.exe", bytes / 2, 1);
  WriteProgram(files / "data/agent-bin/windows-amd64/quorvane-agent.exe", bytes / 4, 2);
  WriteProgram(files / "data/agent-bin/linux-amd64/quorvane-agent", bytes / 4, 3);
  std::ofstream(files / "LICENSE") << "licence\n";
  const fs::path installer = root / "setup.exe";
  std::ofstream(installer) << "MZ setup";
  const fs::path setup = root / fmt::format("setup-{}.exe", mib);
  const std::string version = "v1.0.15.195+c74531c";
  Must(winsetup::BuildSetup({.Installer = installer, .Version = version, .Files = files, .Out = setup}), "build");
  auto tree = winsetup::OpenArchive(setup);
  Must(tree, "open archive");
  auto payload = winsetup::loadPayload(*tree, version);
  Must(payload, "load payload");

  // The members as plain .gz files for the reference tools.
  std::vector<fs::path> members;
  for (const auto& f : payload->Files) {
    const std::string stored = "payload/" + f.Name + ".gz";
    if (!winsetup::exists(**tree, stored)) continue;
    auto raw = (*tree)->Open(stored);
    Must(raw, "open member");
    const fs::path m = root / fmt::format("member-{}-{}.gz", mib, members.size());
    std::ofstream out(m, std::ios::binary);
    Must(winsetup::copyAll(**raw, [&](std::span<const char> piece) -> Result<void> {
           out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
           return Ok();
         }),
         "copy member");
    (void)(*raw)->Close();
    members.push_back(m);
  }

  winsetup::testing::FakeSystem sys;
  sys.Inv.Dir = (root / fmt::format("Quorvane-{}", mib)).string();
  auto logs = std::make_shared<logging::LineBuffer>();
  logging::Logger logger(logging::Level::Info, logging::Format::Text, logs);
  winsetup::Deps deps;
  deps.Payload = std::move(*payload);
  deps.Sys = &sys;
  deps.Logger = &logger;
  measured m;
  ResetPeak();
  m.base_kib = PeakKiB();
  const auto start = Clock::now();
  auto out = winsetup::Run(base::Context::Background(), std::move(deps));
  m.install_ms = Millis(Clock::now() - start);
  m.peak_kib = PeakKiB();
  if (out.Err) {
    std::fprintf(stderr, "install: %s\n", out.Err->Message().c_str());
    std::exit(1);
  }

  const auto refStart = Clock::now();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const fs::path plain = root / fmt::format("plain-{}-{}", mib, i);
    auto ran = base::RunCommand(base::Context::Background(),
                                {.Args = {"sh", "-c", fmt::format("gzip -dc '{}' > '{}' && sha256sum '{}'",
                                                                  members[i].string(), plain.string(), plain.string())}});
    Must(ran, "gzip and sha256sum");
    if (ran->ExitCode != 0) {
      std::fprintf(stderr, "reference: %s\n", ran->Output.c_str());
      std::exit(1);
    }
  }
  m.reference_ms = Millis(Clock::now() - refStart);
  fs::remove_all(files);
  fs::remove_all(sys.Inv.Dir);
  for (std::size_t i = 0; i < members.size(); ++i) {
    fs::remove(members[i]);
    fs::remove(root / fmt::format("plain-{}-{}", mib, i));
  }
  fs::remove(setup);
  return m;
}

}  // namespace

int main() {
  auto tmp = ::quorvane::bench::TempDir("setup-bench");
  const measured small = Measure(tmp.Path(), quorvane::bench::Size(20, 2));
  const measured large = Measure(tmp.Path(), quorvane::bench::Size(200, 4));
  fmt::print("figure setup_install_200MiB: {:.0f} ms\n", large.install_ms);
  fmt::print("figure setup_reference_200MiB: {:.0f} ms\n", large.reference_ms);
  fmt::print("figure setup_install_20MiB: {:.0f} ms\n", small.install_ms);
  fmt::print("figure setup_reference_20MiB: {:.0f} ms\n", small.reference_ms);
  fmt::print("figure setup_peak_rss_20MiB: {:.1f} MiB\n", static_cast<double>(small.peak_kib) / 1024);
  fmt::print("figure setup_peak_rss_200MiB: {:.1f} MiB\n", static_cast<double>(large.peak_kib) / 1024);
  fmt::print("figure setup_peak_growth_20MiB: {:.1f} MiB\n", static_cast<double>(small.peak_kib - small.base_kib) / 1024);
  fmt::print("figure setup_peak_growth_200MiB: {:.1f} MiB\n", static_cast<double>(large.peak_kib - large.base_kib) / 1024);
  fmt::print("ratio setup_stage: {:.2f}\n", large.install_ms / large.reference_ms);
  fmt::print("ratio setup_peak_rss: {:.2f}\n", static_cast<double>(large.peak_kib) / static_cast<double>(small.peak_kib));
  return 0;
}
