#pragma once

// Included by the views of this package only.

#include "html/writer.h"

namespace quorvane::web::views {

// brandLogo gives a component that writes the logo pair: the light-theme and
// the dark-theme image (the stylesheet shows one), animated with motion,
// both size CSS pixels square and decorative (empty alt).
html::Component brandLogo(int size, bool motion);

}  // namespace quorvane::web::views
