// The notice code a redirect carries to the page it lands on.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "web/core/http.h"

namespace quorvane::web {
namespace {

TEST(WithNoticeTest, AddsTheCodeOnceBeforeTheFragment) {
  const struct {
    std::string_view name, path, want;
  } kCases[] = {
      {.name = "bare path", .path = "/credentials", .want = "/credentials?notice=c"},
      {.name = "root", .path = "/", .want = "/?notice=c"},
      {.name = "after the query", .path = "/certificates?q=shop&sort=cn", .want = "/certificates?q=shop&sort=cn&notice=c"},
      {.name = "before the fragment", .path = "/certificates#project-p1", .want = "/certificates?notice=c#project-p1"},
      {.name = "query and fragment", .path = "/a?x=1#f", .want = "/a?x=1&notice=c#f"},
      {.name = "replaces an earlier notice", .path = "/?notice=checked&q=1&notice", .want = "/?q=1&notice=c"},
      {.name = "keeps a longer name", .path = "/?notices=1", .want = "/?notices=1&notice=c"},
      {.name = "empty query parts dropped", .path = "/a?&x=1&", .want = "/a?x=1&notice=c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withNotice(c.path, "c"), c.want);
  }
}

}  // namespace
}  // namespace quorvane::web
