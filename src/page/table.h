#pragma once
// The page's table of bridge functions. Each subsystem provides its own functions; they are bound
// here, in the table's order, whoever provided them.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "webhost/bridge.h"

namespace talvorn {

class WebView;

inline constexpr std::array<std::string_view, 36> functionTable{
    "tnSetHotkeys",      "tnNotify",         "tnState",        "tnLastCrash",
    "tnGetConfig",       "tnSetConfig",      "tnWin",          "tnWinMax",
    "tnFullscreen",      "tnProcAudioStart", "tnCapList",      "tnCapStart",
    "tnCapStop",         "tnOpenURL",        "tnOpenExternal", "tnFixWebView",
    "tnFixWebViewState", "tnPickFile",       "tnStreaming",    "tnTakeLink",
    "tnRunAsAdmin",      "tnPickFileAsync",  "tnGoogleCerts",  "tnTopmost",
    "tnProcAudioStop",   "tnCheckUpdate",    "tnUpdAsked",     "tnOpenData",
    "tnReady",           "tnLowMode",        "tnSetLowCfg",    "tnGpuOff",
    "tnSafeMode",        "tnRetry",          "tnNet",          "tnSetNet",
};

struct pageFunction {
  std::string name;
  boundCallable call;
};
using pageFunctions = std::vector<pageFunction>;

template <class F>
pageFunction provide(std::string name, F&& f) {
  return {std::move(name), makeCallable(std::forward<F>(f))};
}

// Binds, in table order, every provided function whose place in the table lies from `first` to
// `last` (both included). Fails, binding nothing, when a provided name is not in the table or is
// provided twice; a function of the table that nobody provides is left out.
result<> bindTable(WebView& w, const pageFunctions& provided, std::string_view first = functionTable.front(),
                   std::string_view last = functionTable.back());

}  // namespace talvorn
