/*
 * Binds the bridge functions that several modules provide to a WebView, in the order of
 * functionTable rather than the order they were provided in.
 */
#include "page/table.h"

#include <algorithm>

#include "webhost/webview.h"

namespace talvorn {
namespace {

std::ptrdiff_t placeOf(std::string_view name) {
  auto it = std::find(functionTable.begin(), functionTable.end(), name);
  return it == functionTable.end() ? -1 : it - functionTable.begin();
}

}  // namespace

result<> bindTable(WebView& w, const pageFunctions& provided, std::string_view first, std::string_view last) {
  const std::ptrdiff_t from = placeOf(first), to = placeOf(last);
  if (from < 0 || to < 0 || from > to)
    return fail("not a range of the table: " + std::string(first) + ".." + std::string(last));
  std::vector<const pageFunction*> byPlace(functionTable.size(), nullptr);
  // Every provided function is checked, even one outside the range, before anything is bound;
  // byPlace points into `provided` and is used only within this call.
  for (const auto& f : provided) {
    const std::ptrdiff_t at = placeOf(f.name);
    if (at < 0) return fail("not in the table: " + f.name);
    if (byPlace[static_cast<std::size_t>(at)]) return fail("provided twice: " + f.name);
    byPlace[static_cast<std::size_t>(at)] = &f;
  }
  for (std::ptrdiff_t i = from; i <= to; ++i) {
    const pageFunction* f = byPlace[static_cast<std::size_t>(i)];
    if (!f) continue;
    // The first binding error stops the loop, and the failure names the function.
    if (auto err = w.BindCallable(f->name, f->call)) return fail(f->name + ": " + err.text());
  }
  return {};
}

}  // namespace talvorn
