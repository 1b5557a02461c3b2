#pragma once
// Vtable slot numbers of the WebView2 methods this program calls or implements (0 QueryInterface,
// 1 AddRef, 2 Release). The host's declarations and the test runtime's are written separately and
// each checks itself against this table, so a slot out of place on either side stops the build.
namespace talvorn::wv2slot {

constexpr int Invoke = 3;  // every completion and event handler

namespace environment {
constexpr int CreateCoreWebView2Controller = 3;
}

namespace options {
constexpr int get_AdditionalBrowserArguments = 3, put_AdditionalBrowserArguments = 4, get_Language = 5,
              put_Language = 6, get_TargetCompatibleBrowserVersion = 7,
              put_TargetCompatibleBrowserVersion = 8, get_AllowSingleSignOnUsingOSPrimaryAccount = 9,
              put_AllowSingleSignOnUsingOSPrimaryAccount = 10;
}

namespace controller {
constexpr int put_IsVisible = 4, put_Bounds = 6, MoveFocus = 12, NotifyParentWindowPositionChanged = 23,
              Close = 24, get_CoreWebView2 = 25;
}

namespace webview {
constexpr int get_Settings = 3, get_Source = 4, Navigate = 5, NavigateToString = 6,
              add_NavigationStarting = 7, add_PermissionRequested = 23,
              AddScriptToExecuteOnDocumentCreated = 27, ExecuteScript = 29, PostWebMessageAsString = 33,
              add_WebMessageReceived = 34, add_NewWindowRequested = 44;
}

namespace settings {
constexpr int put_AreDevToolsEnabled = 12, put_AreDefaultContextMenusEnabled = 14,
              put_IsPasswordAutosaveEnabled = 26,
              put_IsGeneralAutofillEnabled = 28;  // the last two: Settings4
}

namespace messageArgs {
constexpr int get_Source = 3, TryGetWebMessageAsString = 5;
}

namespace permissionArgs {
constexpr int get_Uri = 3, get_PermissionKind = 4, put_State = 7;
}

namespace navigationArgs {
constexpr int get_Uri = 3, put_Cancel = 8;
}

namespace newWindowArgs {
constexpr int get_Uri = 3, put_Handled = 6;  // the setters come before their getters here
}

}  // namespace talvorn::wv2slot
