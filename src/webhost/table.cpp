/*
 * Binds the page functions the modules provide into the WebView, in the order of functionTable
 * rather than the order they were provided in.
 */
#include "webhost/table.h"

#include <algorithm>

#include "webhost/webview.h"

namespace talvorn {
namespace {

std::ptrdiff_t placeOf(std::string_view name) {
  auto it = std::find(functionTable.begin(), functionTable.end(), name);
  return it == functionTable.end() ? -1 : it - functionTable.begin();
}

}  // namespace

result<> bindTable(WebView& w, const PageFunctions& provided) {
  // One slot per table entry, filled before anything is bound, so a misnamed or duplicate function
  // fails before the first BindCallable.
  std::vector<const PageFunction*> byPlace(functionTable.size(), nullptr);
  for (const auto& f : provided) {
    const std::ptrdiff_t at = placeOf(f.name);
    if (at < 0) return fail("not in the table: " + f.name);
    if (byPlace[static_cast<std::size_t>(at)]) return fail("provided twice: " + f.name);
    byPlace[static_cast<std::size_t>(at)] = &f;
  }
  for (const PageFunction* f : byPlace) {
    if (!f) continue;
    if (auto bound = w.BindCallable(f->name, f->call); !bound) return fail(f->name + ": " + bound.error());
  }
  return {};
}

}  // namespace talvorn
