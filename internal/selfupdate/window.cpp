#include "selfupdate/window.h"

#include <cstdio>

#include "config/update_parsers.h"

namespace quorvane::selfupdate {

Result<Mode> ParseMode(std::string_view text) { return config::ParseMode(text); }

Result<Window> ParseWindow(std::string_view text) {
  QV_ASSIGN_OR_RETURN(auto w, config::ParseWindow(text));
  return Window{.From = w.Start, .To = w.End, .Set = w.Set};
}

bool Window::Contains(const base::CivilTime& t) const {
  if (!Set) return true;
  int m = t.Hour * 60 + t.Minute;
  if (From < To) return From <= m && m < To;
  return m >= From || m < To;
}

bool Window::Contains(base::Time t) const { return !Set || Contains(base::ToLocal(t)); }

std::string Window::String() const {
  if (!Set) return "";
  char text[48];
  std::snprintf(text, sizeof text, "%02d:%02d-%02d:%02d", From / 60, From % 60, To / 60, To % 60);
  return text;
}

}  // namespace quorvane::selfupdate
