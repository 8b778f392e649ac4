// The main of a fuzz harness outside libFuzzer: each input once, so the
// test build's sanitizers check every seed and every kept finding.
//
//   quorvane_replay_NAME PATH...
//
// A PATH is an input file or a folder whose files (at any depth) are
// inputs; they run in name order, each from a buffer of exactly its size.
// Fails when no input is found: an empty corpus would check nothing.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The input being run, named when a sanitizer or an abort ends the process.
std::string current;

void NameCurrent() {
  static const char kText[] = "replay: the failing input is ";
  (void)!write(STDERR_FILENO, kText, sizeof kText - 1);
  (void)!write(STDERR_FILENO, current.data(), current.size());
  (void)!write(STDERR_FILENO, "\n", 1);
}

void OnAbort(int sig) {
  NameCurrent();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::vector<std::filesystem::path> Inputs(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (!std::filesystem::is_directory(path)) {
      inputs.push_back(path);
      continue;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

bool RunOne(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size: a read past its end is a heap overflow.
  auto data = std::make_unique<std::uint8_t[]>(text.size());
  std::copy(text.begin(), text.end(), data.get());
  current = path.string();
  LLVMFuzzerTestOneInput(data.get(), text.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(NameCurrent);
#endif
  std::signal(SIGABRT, OnAbort);
  const auto inputs = Inputs(argc, argv);
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no input under the paths given\n");
    return 1;
  }
  for (const auto& path : inputs) {
    if (!RunOne(path)) return 1;
  }
  std::printf("replay: %zu inputs\n", inputs.size());
  return 0;
}
