// The child program of the Windows kill test of the store: opens the
// database at its first argument and writes keys from eight threads, each
// key appended as a line to the file of its second argument once its write
// returned, until it is killed.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/wintext.h"
#include "store/db.h"

int main() {
  using quorvane::base::Utf8FromWide;
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 3) return 2;
  auto db = quorvane::store::DB::Open("sqlite", Utf8FromWide(argv[1]));
  if (!db) return 2;
  // Appends go to the end whoever writes; once WriteFile returns, the line
  // outlives this process.
  HANDLE answers = ::CreateFileW(argv[2], FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
  if (answers == INVALID_HANDLE_VALUE) return 2;
  std::mutex answering;
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; w++) {
    threads.emplace_back([&, w] {
      for (int i = 0;; i++) {
        const std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (!db->Exec(quorvane::base::Context::Background(),
                      "INSERT INTO app_settings (key, value) VALUES ('" + key + "', '1')")) {
          std::_Exit(3);
        }
        const std::string line = key + "\n";
        DWORD n = 0;
        std::lock_guard lock(answering);
        if (!::WriteFile(answers, line.data(), static_cast<DWORD>(line.size()), &n, nullptr) || n != line.size()) {
          std::_Exit(4);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  return 0;
}
