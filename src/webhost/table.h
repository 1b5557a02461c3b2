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

struct PageFunction {
  std::string name;
  boundCallable call;
};
using PageFunctions = std::vector<PageFunction>;

template <class F>
PageFunction provide(std::string name, F&& f) {
  return {std::move(name), makeCallable(std::forward<F>(f))};
}

// Binds every provided function in table order. Fails, binding nothing, when a provided name is not
// in the table or is provided twice; a function of the table that nobody provides is left out.
result<> bindTable(WebView& w, const PageFunctions& provided);

}  // namespace talvorn
