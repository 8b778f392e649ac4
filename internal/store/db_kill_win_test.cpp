// The Windows form of the store's kill test: the writer is a child program
// (there is no fork), killed from outside as the service manager or Task
// Manager would end the server.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/wait_testing.h"
#include "store/store_testing.h"

namespace quorvane::store {
namespace {

// The whole lines of the writer's answers file.
std::set<std::string> AnsweredKeys(const std::filesystem::path& answers) {
  std::set<std::string> keys;
  auto text = base::ReadFile(answers);
  if (!text) return keys;
  std::size_t start = 0;
  for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
    keys.emplace(text->substr(start, end - start));
  }
  return keys;
}

// A process killed at any moment has stored everything it answered for: an
// answer comes only after the commit that carries it.
TEST(GroupCommitWinTest, AProcessKilledMidWayKeepsEverythingItAnswered) {
  testing::TestDB t;
  ASSERT_TRUE(t.db().Close().has_value());
  const std::filesystem::path answers = t.Path().parent_path() / "answered";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<Result<base::CommandResult>> run;
  std::atomic<bool> ended{false};
  std::thread runner([&, ctx = ctx] {
    run = base::RunCommand(ctx, base::Command{.Args = {QV_STORE_WRITER, t.Path().string(), answers.string()}});
    ended = true;
  });
  EXPECT_TRUE(base::testing::Eventually([&] { return ended.load() || AnsweredKeys(answers).size() >= 400; },
                                        "the writer answers 400 writes"));
  cancel();
  runner.join();
  ASSERT_FALSE(run->has_value()) << "the writer ended by itself with " << run->value().ExitCode << ": "
                                 << run->value().Output;
  EXPECT_TRUE(run->error().Is(base::ErrCanceled)) << run->error().Message();
  // Answers written before the kill count as well.
  const std::set<std::string> answered = AnsweredKeys(answers);
  ASSERT_GE(answered.size(), 400u);

  EXPECT_TRUE(testing::KeepsEveryAnsweredKey(t.Path(), answered));
}

}  // namespace
}  // namespace quorvane::store
