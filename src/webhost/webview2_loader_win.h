#pragma once
// Finds the WebView2 runtime and its entry point, loaded at run time: the program imports no
// WebView2 library and carries none of Microsoft's code.
#include <windows.h>

#include <functional>
#include <string>

#include "base/result.h"
#include "webhost/webview2_abi_win.h"

namespace talvorn {

// Starts creating the environment for `userDataFolder`; the runtime answers through `handler`.
using environmentStarter =
    std::function<HRESULT(const std::wstring& userDataFolder,
                          wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler)>;

// In this order: `WebView2Loader.dll` in `exeFolder` (it applies the WEBVIEW2_* variables and the
// policies itself); a fixed runtime named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (relative to
// `exeFolder` when not absolute); the installed runtime whose version the updater records as `pv`,
// per machine before per user. A runtime found directly is started through its own documented entry
// point, with the browser arguments of WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS passed as options.
result<environmentStarter> loadRuntime(const std::wstring& exeFolder);

}  // namespace talvorn
