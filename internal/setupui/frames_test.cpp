// Writes the window's frames as PNG files (build/.../setupui-frames) so a
// person can look at them, and checks that what is written decodes again.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wextra"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <stb/stb_image.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>

#include "setupui/setupui_internal.h"

namespace quorvane::setupui {
namespace {

TEST(FramesTest, WritesTheFramesToLookAt) {
  auto a = newArt(EmbeddedAssets(), newSystemFont());
  ASSERT_TRUE(a) << a.error().Message();
  const std::filesystem::path dir = std::filesystem::current_path() / "setupui-frames";
  std::filesystem::create_directories(dir);
  const struct {
    std::string_view name;
    double scale;
    std::string lang, status;
    bool failed;
    double progress, sheen;
  } kFrames[] = {
      {"copying-en", 1, "en", "winsetup.copying", false, 0.45, 0.3},
      {"copying-de", 1, "de", "winsetup.copying", false, 0.45, 0.6},
      {"finished-de", 1, "de", "winsetup.done", false, 1, 0},
      {"failed-de", 1, "de", "winsetup.failed_port", true, 0.3, 0},
      {"failed-en-150", 1.5, "en", "winsetup.failed_kept", true, 0.3, 0},
  };
  for (const auto& f : kFrames) {
    SCOPED_TRACE(f.name);
    view v;
    v.scale = f.scale;
    v.lang = f.lang;
    v.status = f.status;
    v.failed = f.failed;
    v.progress = f.progress;
    v.sheen = f.sheen;
    const Image img = a->frame(v);
    const auto path = dir / (std::string(f.name) + ".png");
    ASSERT_NE(stbi_write_png(path.c_str(), img.W, img.H, 4, img.Pix.data(), img.W * 4), 0);
    int w = 0, h = 0, n = 0;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    stbi_uc* back = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                          &w, &h, &n, 4);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(w, img.W);
    EXPECT_EQ(h, img.H);
    EXPECT_EQ(std::memcmp(back, img.Pix.data(), img.Pix.size()), 0);
    stbi_image_free(back);
  }
}

}  // namespace
}  // namespace quorvane::setupui
