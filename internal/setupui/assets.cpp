#include "setupui/setupui_internal.h"

namespace quorvane::setupui::assets {
extern const std::string_view Icon;
extern const std::string_view Wordmark;
extern const std::string_view Dorvik;
extern const std::string_view Font;
}  // namespace quorvane::setupui::assets

namespace quorvane::setupui {

Assets EmbeddedAssets() { return {assets::Icon, assets::Wordmark, assets::Dorvik, assets::Font}; }

}  // namespace quorvane::setupui
