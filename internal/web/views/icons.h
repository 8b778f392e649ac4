#pragma once

#include <string_view>

#include "html/writer.h"

namespace quorvane::web::views {

// Icon gives a component that writes the named icon of the icon table as one
// inline `svg` (24 x 24, stroked in the current text colour, hidden from
// assistive technology) with cls as its class; the class sets the size, as
// in "h-4 w-4" or "h-[18px] w-[18px]". A name that is not in the table
// writes nothing. The table is fixed at compile time: safe from any thread.
html::Component Icon(std::string_view name, std::string_view cls);

// WriteIcon writes the same icon straight into w.
void WriteIcon(html::Writer& w, std::string_view name, std::string_view cls);

// WriteBareIcon writes the icon straight into w without a class attribute,
// for a place whose stylesheet sizes its icons (the buttons of the
// certificate tables, repeated on every row).
void WriteBareIcon(html::Writer& w, std::string_view name);

}  // namespace quorvane::web::views
