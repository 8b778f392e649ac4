#pragma once

#include <string>
#include <string_view>

namespace quorvane::branding {

// Names are codes as the rest of the system uses them ("letsencrypt",
// "route53", "os-debian", "tomcat"). Every function trims surrounding white
// space and lower-cases the name first. The tables are fixed at compile
// time, so all functions are safe to call from any thread.

// The display label of name: the fixed label when the label table has one
// ("Let's Encrypt"), otherwise the name with its first character in upper
// case ("acme-dns" gives "Acme-dns"); "?" for an empty name.
std::string Label(std::string_view name);

// The logo name the logo table gives for name (both "route53" and
// "lightsail" give "amazonaws"), or "" when the table has none.
std::string Slug(std::string_view name);

// An SVG image for name: the embedded logo file of its Slug, or, when there
// is no Slug or no such file, its monogram with Real false.
struct LogoImage {
  std::string SVG;
  bool Real = false;
};
LogoImage Logo(std::string_view name);

// A one-line SVG of a rounded square in a colour derived from the name,
// holding the first letter of its Label. Equal names give equal bytes.
std::string Monogram(std::string_view name);

}  // namespace quorvane::branding
