// Time to write a 1,000-row table through the HTML writer, as a list page
// would: a few cells of escaped text, classes, a link, a badge and an icon
// per row. Prints the median of repeated runs.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/icons.h"
#include "../small.h"

namespace quorvane::html {
namespace {

struct Row {
  std::string ID, Domain, Status, Issuer, Expires;
};

void WriteTable(Writer& w, const std::vector<Row>& rows) {
  w.Element("table", {{"class", "w-full text-sm"}}, [&] {
    w.Element("thead", [&] {
      w.Element("tr", [&] {
        for (const char* h : {"Domain", "Status", "Issuer", "Expires", ""}) {
          w.Element("th", {{"class", "px-4 py-2 text-left text-xs uppercase text-slate-400"}}, h);
        }
      });
    });
    w.Element("tbody", [&] {
      for (const Row& r : rows) {
        w.Element("tr", {{"class", "border-t border-white/5 hover:bg-white/5"}, {"data-id", r.ID}}, [&] {
          w.Element("td", {{"class", "px-4 py-2"}}, [&] {
            w.Element("a", {{"href", "/certificates/" + r.ID}, {"class", "text-white hover:text-accent"}}, r.Domain);
          });
          w.Element("td", {{"class", "px-4 py-2"}}, [&] {
            w.Element("span", {{"class", "badge bg-ok-bg text-ok ring-ok/25"}}, r.Status);
          });
          w.Element("td", {{"class", "px-4 py-2 text-slate-300"}}, r.Issuer);
          w.Element("td", {{"class", "px-4 py-2 text-slate-400"}, {"title", r.Expires}}, r.Expires);
          w.Element("td", {{"class", "px-4 py-2 text-right"}}, [&] {
            w.Element("button", {{"class", "btn btn-ghost btn-icon"}, {"hx-post", "/certificates/" + r.ID + "/renew"}},
                      [&] { web::views::WriteIcon(w, "refresh", "h-4 w-4"); });
          });
        });
      }
    });
  });
}

}  // namespace
}  // namespace quorvane::html

int main() {
  using namespace quorvane;
  std::vector<html::Row> rows;
  for (int i = 0, n = bench::Size(1000, 50); i < n; i++) {
    rows.push_back({.ID = std::to_string(10000 + i),
                    .Domain = fmt::format("host-{:04d}.example.org", i),
                    .Status = i % 7 == 0 ? "Renewal due" : "Active",
                    .Issuer = "Let's Encrypt <R11> & friends",
                    .Expires = "2026-03-01 12:00"});
  }
  std::vector<double> micros;
  std::size_t bytes = 0;
  for (int run = 0, runs = bench::Size(51, 3); run < runs; run++) {
    std::string out;
    out.reserve(1 << 20);
    html::StringSink sink(out);
    auto start = std::chrono::steady_clock::now();
    html::Writer w(sink, base::Context::Background());
    html::WriteTable(w, rows);
    if (!w.Finish()) return 1;
    auto took = std::chrono::steady_clock::now() - start;
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    bytes = out.size();
  }
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  fmt::print("table of 1000 rows: {} bytes\n", bytes);
  fmt::print("figure html_write_table_1000_rows: {:.0f} us\n", micros[micros.size() / 2]);
}
