/*
 * Declares the WebView2 COM interfaces the program calls as plain C structs whose only member
 * points to a table of function pointers, the layout COM objects have, so the runtime's objects
 * are reached through those tables. Handler structs are interfaces the program implements and
 * hands to the runtime, which calls their Invoke. Each vtable keeps every slot up to the last one
 * used, typed when the program needs it and void* otherwise. Static asserts compare the offset of
 * each used member with an index from wv2slot, so a dropped or reordered slot stops the build.
 * Interface ids and the two entry-point pointer types follow.
 */
#pragma once
// The WebView2 COM interfaces this program uses, declared as C vtables: every slot up to the last one
// the program needs is present and named, so the order is that of the runtime. Slots the program
// never calls take untyped pointers for interfaces it does not declare.
#include <windows.h>

#include <eventtoken.h>
#include <cstddef>

#include "webhost/webview2_slots_win.h"

namespace talvorn::wv2 {

// Every COM vtable begins with these three slots in this order; each method takes its object as
// This, so a call reads p->lpVtbl->Method(p, ...).
#define TALVORN_WV2_IUNKNOWN(Self)                                                  \
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self * This, REFIID riid, void** out); \
  ULONG(STDMETHODCALLTYPE* AddRef)(Self * This);                                    \
  ULONG(STDMETHODCALLTYPE* Release)(Self * This)

// The int base keeps these values the size the runtime passes; with a fixed base type, an unnamed
// value from the runtime is still a valid value of the enum.
enum permissionKind : int { permissionUnknown = 0, permissionMicrophone = 1, permissionCamera = 2 };
enum permissionState : int { permissionDefault = 0, permissionAllow = 1, permissionDeny = 2 };
// The only focus reason named here; MoveFocus takes it.
enum moveFocusReason : int { moveFocusProgrammatic = 0 };

// Forward declarations let handler signatures and vtables refer to one another before the full
// structs appear below.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2PermissionRequestedEventArgs;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;

// ---- Handlers the program implements: IUnknown and one Invoke ----

#define TALVORN_WV2_HANDLER(Name, ...)                            \
  struct Name;                                                    \
  struct Name##Vtbl {                                             \
    TALVORN_WV2_IUNKNOWN(Name);                                   \
    HRESULT(STDMETHODCALLTYPE* Invoke)(Name * This, __VA_ARGS__); \
  };                                                              \
  struct Name {                                                   \
    const Name##Vtbl* lpVtbl;                                     \
  };                                                              \
  static_assert(offsetof(Name##Vtbl, Invoke) == wv2slot::Invoke * sizeof(void*))

// Each handler macro yields a vtable of the three IUnknown slots plus Invoke with the listed
// arguments, and asserts that Invoke sits at wv2slot::Invoke. This one receives an error code and
// the new environment.
TALVORN_WV2_HANDLER(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT errorCode,
                    ICoreWebView2Environment* result);
// Receives an error code and the controller made for the parent window passed to
// CreateCoreWebView2Controller.
TALVORN_WV2_HANDLER(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT errorCode,
                    ICoreWebView2Controller* result);
// Invoked for each message a page posts; the args carry the sender's address and the text.
TALVORN_WV2_HANDLER(ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2* sender,
                    ICoreWebView2WebMessageReceivedEventArgs* args);
// Invoked for a device permission request; put_State on the args gives the answer.
TALVORN_WV2_HANDLER(ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2* sender,
                    ICoreWebView2PermissionRequestedEventArgs* args);
// Invoked as a top-level navigation starts; put_Cancel on the args stops it.
TALVORN_WV2_HANDLER(ICoreWebView2NavigationStartingEventHandler, ICoreWebView2* sender,
                    ICoreWebView2NavigationStartingEventArgs* args);
// Invoked when a page asks for a new window; put_Handled on the args takes the request.
TALVORN_WV2_HANDLER(ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2* sender,
                    ICoreWebView2NewWindowRequestedEventArgs* args);
#undef TALVORN_WV2_HANDLER

// ---- Environment options: the program implements all of it ----

struct ICoreWebView2EnvironmentOptions;
// Because the runtime calls through this table, every slot must be filled, in this order, even
// those the program has nothing for; a missing entry leaves a pointer the runtime would still
// call.
struct ICoreWebView2EnvironmentOptionsVtbl {
  TALVORN_WV2_IUNKNOWN(ICoreWebView2EnvironmentOptions);
  // By COM convention a string out-parameter is allocated by the callee with CoTaskMemAlloc and
  // freed by the caller, so each getter must hand out such a copy.
  HRESULT(STDMETHODCALLTYPE* get_AdditionalBrowserArguments)
  (ICoreWebView2EnvironmentOptions* This, LPWSTR* value);
  HRESULT(STDMETHODCALLTYPE* put_AdditionalBrowserArguments)
  (ICoreWebView2EnvironmentOptions* This, LPCWSTR value);
  // Each property is a getter followed by its setter; the slot assertions below check all eight of
  // them.
  HRESULT(STDMETHODCALLTYPE* get_Language)(ICoreWebView2EnvironmentOptions* This, LPWSTR* value);
  HRESULT(STDMETHODCALLTYPE* put_Language)(ICoreWebView2EnvironmentOptions* This, LPCWSTR value);
  HRESULT(STDMETHODCALLTYPE* get_TargetCompatibleBrowserVersion)
  (ICoreWebView2EnvironmentOptions* This, LPWSTR* value);
  HRESULT(STDMETHODCALLTYPE* put_TargetCompatibleBrowserVersion)
  (ICoreWebView2EnvironmentOptions* This, LPCWSTR value);
  // BOOL is the Windows int-sized boolean, not C++ bool, so the slot matches the runtime's size.
  HRESULT(STDMETHODCALLTYPE* get_AllowSingleSignOnUsingOSPrimaryAccount)
  (ICoreWebView2EnvironmentOptions* This, BOOL* allow);
  HRESULT(STDMETHODCALLTYPE* put_AllowSingleSignOnUsingOSPrimaryAccount)
  (ICoreWebView2EnvironmentOptions* This, BOOL allow);
};
// The runtime sees only this pointer; anything an implementation adds must follow it, so that the
// This it receives still points at the vtable pointer.
struct ICoreWebView2EnvironmentOptions {
  const ICoreWebView2EnvironmentOptionsVtbl* lpVtbl;
};

// ---- Objects of the runtime ----

struct ICoreWebView2EnvironmentVtbl {
  // The environment is used only to make controllers, so the table stops at the first method slot.
  TALVORN_WV2_IUNKNOWN(ICoreWebView2Environment);
  // Asynchronous: the controller, or an error, arrives through the handler's Invoke.
  HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)
  (ICoreWebView2Environment* This, HWND parentWindow,
   ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler);
};
// Obtained through the environment completion handler above.
struct ICoreWebView2Environment {
  const ICoreWebView2EnvironmentVtbl* lpVtbl;
};

// Every slot up to get_CoreWebView2 is kept, including the focus and key events the program never
// registers; their handlers are void* because those interfaces are not declared.
struct ICoreWebView2ControllerVtbl {
  TALVORN_WV2_IUNKNOWN(ICoreWebView2Controller);
  HRESULT(STDMETHODCALLTYPE* get_IsVisible)(ICoreWebView2Controller* This, BOOL* isVisible);
  HRESULT(STDMETHODCALLTYPE* put_IsVisible)(ICoreWebView2Controller* This, BOOL isVisible);
  HRESULT(STDMETHODCALLTYPE* get_Bounds)(ICoreWebView2Controller* This, RECT* bounds);
  // Bounds go by value as a RECT, matching the runtime's signature; SetBoundsAndZoomFactor below
  // likewise.
  HRESULT(STDMETHODCALLTYPE* put_Bounds)(ICoreWebView2Controller* This, RECT bounds);
  HRESULT(STDMETHODCALLTYPE* get_ZoomFactor)(ICoreWebView2Controller* This, double* zoomFactor);
  HRESULT(STDMETHODCALLTYPE* put_ZoomFactor)(ICoreWebView2Controller* This, double zoomFactor);
  HRESULT(STDMETHODCALLTYPE* add_ZoomFactorChanged)
  (ICoreWebView2Controller* This, void* handler, EventRegistrationToken* token);
  HRESULT(STDMETHODCALLTYPE* remove_ZoomFactorChanged)
  (ICoreWebView2Controller* This, EventRegistrationToken token);
  HRESULT(STDMETHODCALLTYPE* SetBoundsAndZoomFactor)
  (ICoreWebView2Controller* This, RECT bounds, double zoomFactor);
  // The reason is int-sized through the enum's fixed base, as the slot requires.
  HRESULT(STDMETHODCALLTYPE* MoveFocus)(ICoreWebView2Controller* This, moveFocusReason reason);
  HRESULT(STDMETHODCALLTYPE* add_MoveFocusRequested)
  (ICoreWebView2Controller* This, void* handler, EventRegistrationToken* token);
  HRESULT(STDMETHODCALLTYPE* remove_MoveFocusRequested)
  (ICoreWebView2Controller* This, EventRegistrationToken token);
  HRESULT(STDMETHODCALLTYPE* add_GotFocus)
  (ICoreWebView2Controller* This, void* handler, EventRegistrationToken* token);
  HRESULT(STDMETHODCALLTYPE* remove_GotFocus)(ICoreWebView2Controller* This, EventRegistrationToken token);
  HRESULT(STDMETHODCALLTYPE* add_LostFocus)
  (ICoreWebView2Controller* This, void* handler, EventRegistrationToken* token);
  HRESULT(STDMETHODCALLTYPE* remove_LostFocus)(ICoreWebView2Controller* This, EventRegistrationToken token);
  HRESULT(STDMETHODCALLTYPE* add_AcceleratorKeyPressed)
  (ICoreWebView2Controller* This, void* handler, EventRegistrationToken* token);
  HRESULT(STDMETHODCALLTYPE* remove_AcceleratorKeyPressed)
  (ICoreWebView2Controller* This, EventRegistrationToken token);
  // The parent window getter and setter keep their places between the key events and
  // NotifyParentWindowPositionChanged.
  HRESULT(STDMETHODCALLTYPE* get_ParentWindow)(ICoreWebView2Controller* This, HWND* parentWindow);
  HRESULT(STDMETHODCALLTYPE* put_ParentWindow)(ICoreWebView2Controller* This, HWND parentWindow);
  HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(ICoreWebView2Controller* This);
  // Close and get_CoreWebView2 are the last two slots the program needs, checked below.
  HRESULT(STDMETHODCALLTYPE* Close)(ICoreWebView2Controller* This);
  // By COM convention an interface out-parameter comes with a reference already added, which the
  // receiver releases.
  HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(ICoreWebView2Controller* This, ICoreWebView2** coreWebView2);
};
struct ICoreWebView2Controller {
  const ICoreWebView2ControllerVtbl* lpVtbl;
};

// Each event takes two slots, add then remove; add writes a token that the matching remove takes
// back.
#define TALVORN_WV2_EVENT(Name, Handler)                                     \
  HRESULT(STDMETHODCALLTYPE* add_##Name)                                     \
  (ICoreWebView2 * This, Handler * handler, EventRegistrationToken * token); \
  HRESULT(STDMETHODCALLTYPE* remove_##Name)(ICoreWebView2 * This, EventRegistrationToken token)

// The order is the runtime's; each event the program does not handle is declared with a void
// handler, so its two slots still count toward later offsets.
struct ICoreWebView2Vtbl {
  TALVORN_WV2_IUNKNOWN(ICoreWebView2);
  HRESULT(STDMETHODCALLTYPE* get_Settings)(ICoreWebView2* This, ICoreWebView2Settings** settings);
  HRESULT(STDMETHODCALLTYPE* get_Source)(ICoreWebView2* This, LPWSTR* uri);
  HRESULT(STDMETHODCALLTYPE* Navigate)(ICoreWebView2* This, LPCWSTR uri);
  HRESULT(STDMETHODCALLTYPE* NavigateToString)(ICoreWebView2* This, LPCWSTR htmlContent);
  // Typed because the program registers a handler; the events from ContentLoading to ProcessFailed
  // that follow are placeholders of the same size.
  TALVORN_WV2_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler);
  TALVORN_WV2_EVENT(ContentLoading, void);
  TALVORN_WV2_EVENT(SourceChanged, void);
  TALVORN_WV2_EVENT(HistoryChanged, void);
  TALVORN_WV2_EVENT(NavigationCompleted, void);
  TALVORN_WV2_EVENT(FrameNavigationStarting, void);
  TALVORN_WV2_EVENT(FrameNavigationCompleted, void);
  TALVORN_WV2_EVENT(ScriptDialogOpening, void);
  // PermissionRequested sits between two placeholder events; miscounting either would shift it,
  // and its assertion would fail.
  TALVORN_WV2_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler);
  TALVORN_WV2_EVENT(ProcessFailed, void);
  // Completion handlers for script registration, execution and previews are void*, as their
  // interfaces are not declared here.
  HRESULT(STDMETHODCALLTYPE* AddScriptToExecuteOnDocumentCreated)
  (ICoreWebView2* This, LPCWSTR javaScript, void* handler);
  HRESULT(STDMETHODCALLTYPE* RemoveScriptToExecuteOnDocumentCreated)(ICoreWebView2* This, LPCWSTR id);
  HRESULT(STDMETHODCALLTYPE* ExecuteScript)(ICoreWebView2* This, LPCWSTR javaScript, void* handler);
  HRESULT(STDMETHODCALLTYPE* CapturePreview)
  (ICoreWebView2* This, int imageFormat, IStream* imageStream, void* handler);
  HRESULT(STDMETHODCALLTYPE* Reload)(ICoreWebView2* This);
  // Both posting methods stay in place; only PostWebMessageAsString is checked against the table.
  HRESULT(STDMETHODCALLTYPE* PostWebMessageAsJson)(ICoreWebView2* This, LPCWSTR webMessageAsJson);
  HRESULT(STDMETHODCALLTYPE* PostWebMessageAsString)(ICoreWebView2* This, LPCWSTR webMessageAsString);
  // The handler whose Invoke receives page calls; it comes after the two posting methods.
  TALVORN_WV2_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler);
  // From here to Stop every slot only holds its place for NewWindowRequested.
  HRESULT(STDMETHODCALLTYPE* CallDevToolsProtocolMethod)
  (ICoreWebView2* This, LPCWSTR methodName, LPCWSTR parametersAsJson, void* handler);
  HRESULT(STDMETHODCALLTYPE* get_BrowserProcessId)(ICoreWebView2* This, UINT32* value);
  HRESULT(STDMETHODCALLTYPE* get_CanGoBack)(ICoreWebView2* This, BOOL* canGoBack);
  HRESULT(STDMETHODCALLTYPE* get_CanGoForward)(ICoreWebView2* This, BOOL* canGoForward);
  HRESULT(STDMETHODCALLTYPE* GoBack)(ICoreWebView2* This);
  HRESULT(STDMETHODCALLTYPE* GoForward)(ICoreWebView2* This);
  HRESULT(STDMETHODCALLTYPE* GetDevToolsProtocolEventReceiver)
  (ICoreWebView2* This, LPCWSTR eventName, void** receiver);
  HRESULT(STDMETHODCALLTYPE* Stop)(ICoreWebView2* This);
  // The last slot the program needs, so the table ends here; later methods of the runtime are
  // simply not declared.
  TALVORN_WV2_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler);
};
#undef TALVORN_WV2_EVENT
// Reached through get_CoreWebView2 on the controller.
struct ICoreWebView2 {
  const ICoreWebView2Vtbl* lpVtbl;
};

// The settings through their fourth version, which adds password autosave and autofill.
struct ICoreWebView2Settings4;
// Two BOOL slots per flag, getter first, each taking its own interface as This.
#define TALVORN_WV2_FLAG(Self, Name)                                 \
  HRESULT(STDMETHODCALLTYPE* get_##Name)(Self * This, BOOL * value); \
  HRESULT(STDMETHODCALLTYPE* put_##Name)(Self * This, BOOL value)
// The six base settings in runtime order, shared by both vtables, so Settings4 repeats them before
// its additions.
#define TALVORN_WV2_SETTINGS(Self)                        \
  TALVORN_WV2_IUNKNOWN(Self);                             \
  TALVORN_WV2_FLAG(Self, IsScriptEnabled);                \
  TALVORN_WV2_FLAG(Self, IsWebMessageEnabled);            \
  TALVORN_WV2_FLAG(Self, AreDefaultScriptDialogsEnabled); \
  TALVORN_WV2_FLAG(Self, IsStatusBarEnabled);             \
  TALVORN_WV2_FLAG(Self, AreDevToolsEnabled);             \
  TALVORN_WV2_FLAG(Self, AreDefaultContextMenusEnabled)
// The base settings, as returned by get_Settings.
struct ICoreWebView2SettingsVtbl {
  TALVORN_WV2_SETTINGS(ICoreWebView2Settings);
};
struct ICoreWebView2Settings {
  const ICoreWebView2SettingsVtbl* lpVtbl;
};
// Settings4 starts with the base slots, then the slots of its later versions as marked; reached
// through QueryInterface with IID_ICoreWebView2Settings4.
struct ICoreWebView2Settings4Vtbl {
  TALVORN_WV2_SETTINGS(ICoreWebView2Settings4);
  // The three remaining flags of the base interface, after the shared six and before the user
  // agent pair.
  TALVORN_WV2_FLAG(ICoreWebView2Settings4, AreHostObjectsAllowed);
  TALVORN_WV2_FLAG(ICoreWebView2Settings4, IsZoomControlEnabled);
  TALVORN_WV2_FLAG(ICoreWebView2Settings4, IsBuiltInErrorPageEnabled);
  HRESULT(STDMETHODCALLTYPE* get_UserAgent)(ICoreWebView2Settings4* This, LPWSTR* userAgent);  // Settings2
  HRESULT(STDMETHODCALLTYPE* put_UserAgent)(ICoreWebView2Settings4* This, LPCWSTR userAgent);
  TALVORN_WV2_FLAG(ICoreWebView2Settings4, AreBrowserAcceleratorKeysEnabled);  // Settings3
  TALVORN_WV2_FLAG(ICoreWebView2Settings4, IsPasswordAutosaveEnabled);         // Settings4
  // The final slot; nothing after it is called.
  TALVORN_WV2_FLAG(ICoreWebView2Settings4, IsGeneralAutofillEnabled);
};
#undef TALVORN_WV2_SETTINGS
#undef TALVORN_WV2_FLAG
// Same object layout as the base settings: only the vtable pointer differs in type.
struct ICoreWebView2Settings4 {
  const ICoreWebView2Settings4Vtbl* lpVtbl;
};

// get_Source gives the sender's address and TryGetWebMessageAsString the text;
// get_WebMessageAsJson holds its place between them.
struct ICoreWebView2WebMessageReceivedEventArgsVtbl {
  TALVORN_WV2_IUNKNOWN(ICoreWebView2WebMessageReceivedEventArgs);
  HRESULT(STDMETHODCALLTYPE* get_Source)(ICoreWebView2WebMessageReceivedEventArgs* This, LPWSTR* source);
  HRESULT(STDMETHODCALLTYPE* get_WebMessageAsJson)
  (ICoreWebView2WebMessageReceivedEventArgs* This, LPWSTR* json);
  HRESULT(STDMETHODCALLTYPE* TryGetWebMessageAsString)
  (ICoreWebView2WebMessageReceivedEventArgs* This, LPWSTR* text);
};
struct ICoreWebView2WebMessageReceivedEventArgs {
  const ICoreWebView2WebMessageReceivedEventArgsVtbl* lpVtbl;
};

// Only get_Uri, get_PermissionKind and put_State are checked; get_IsUserInitiated and get_State
// keep the offsets right.
struct ICoreWebView2PermissionRequestedEventArgsVtbl {
  TALVORN_WV2_IUNKNOWN(ICoreWebView2PermissionRequestedEventArgs);
  HRESULT(STDMETHODCALLTYPE* get_Uri)(ICoreWebView2PermissionRequestedEventArgs* This, LPWSTR* uri);
  // The kind comes back as the int-sized enum declared above, so unnamed kinds still fit.
  HRESULT(STDMETHODCALLTYPE* get_PermissionKind)
  (ICoreWebView2PermissionRequestedEventArgs* This, permissionKind* kind);
  HRESULT(STDMETHODCALLTYPE* get_IsUserInitiated)
  (ICoreWebView2PermissionRequestedEventArgs* This, BOOL* isUserInitiated);
  HRESULT(STDMETHODCALLTYPE* get_State)
  (ICoreWebView2PermissionRequestedEventArgs* This, permissionState* state);
  HRESULT(STDMETHODCALLTYPE* put_State)
  (ICoreWebView2PermissionRequestedEventArgs* This, permissionState state);
};
struct ICoreWebView2PermissionRequestedEventArgs {
  const ICoreWebView2PermissionRequestedEventArgsVtbl* lpVtbl;
};

// get_RequestHeaders is void** because the headers interface is not declared; it still fills its
// slot before get_Cancel.
struct ICoreWebView2NavigationStartingEventArgsVtbl {
  TALVORN_WV2_IUNKNOWN(ICoreWebView2NavigationStartingEventArgs);
  HRESULT(STDMETHODCALLTYPE* get_Uri)(ICoreWebView2NavigationStartingEventArgs* This, LPWSTR* uri);
  HRESULT(STDMETHODCALLTYPE* get_IsUserInitiated)
  (ICoreWebView2NavigationStartingEventArgs* This, BOOL* isUserInitiated);
  HRESULT(STDMETHODCALLTYPE* get_IsRedirected)
  (ICoreWebView2NavigationStartingEventArgs* This, BOOL* isRedirected);
  HRESULT(STDMETHODCALLTYPE* get_RequestHeaders)
  (ICoreWebView2NavigationStartingEventArgs* This, void** headers);
  HRESULT(STDMETHODCALLTYPE* get_Cancel)(ICoreWebView2NavigationStartingEventArgs* This, BOOL* cancel);
  // put_Cancel follows its getter, as the usual getter-setter order has it.
  HRESULT(STDMETHODCALLTYPE* put_Cancel)(ICoreWebView2NavigationStartingEventArgs* This, BOOL cancel);
};
struct ICoreWebView2NavigationStartingEventArgs {
  const ICoreWebView2NavigationStartingEventArgsVtbl* lpVtbl;
};

// The setters of the new window and of Handled come before their getters.
struct ICoreWebView2NewWindowRequestedEventArgsVtbl {
  // put_Handled comes right after get_NewWindow; declaring the getters first would move it off its
  // wv2slot index and fail its assertion.
  TALVORN_WV2_IUNKNOWN(ICoreWebView2NewWindowRequestedEventArgs);
  HRESULT(STDMETHODCALLTYPE* get_Uri)(ICoreWebView2NewWindowRequestedEventArgs* This, LPWSTR* uri);
  HRESULT(STDMETHODCALLTYPE* put_NewWindow)
  (ICoreWebView2NewWindowRequestedEventArgs* This, ICoreWebView2* window);
  HRESULT(STDMETHODCALLTYPE* get_NewWindow)
  (ICoreWebView2NewWindowRequestedEventArgs* This, ICoreWebView2** window);
  // The last slot needed; get_Handled and later methods are left out.
  HRESULT(STDMETHODCALLTYPE* put_Handled)(ICoreWebView2NewWindowRequestedEventArgs* This, BOOL handled);
};
struct ICoreWebView2NewWindowRequestedEventArgs {
  const ICoreWebView2NewWindowRequestedEventArgsVtbl* lpVtbl;
};

#undef TALVORN_WV2_IUNKNOWN

// ---- Slots against the table ----

#define TALVORN_WV2_SLOT(Vtbl, ns, Method) \
  static_assert(offsetof(Vtbl, Method) == wv2slot::ns::Method * sizeof(void*), #Vtbl "::" #Method)
// Each assertion compares a member's byte offset with its wv2slot index times the pointer size;
// its message names the vtable and the method.
TALVORN_WV2_SLOT(ICoreWebView2EnvironmentVtbl, environment, CreateCoreWebView2Controller);
TALVORN_WV2_SLOT(ICoreWebView2EnvironmentOptionsVtbl, options, get_AdditionalBrowserArguments);
TALVORN_WV2_SLOT(ICoreWebView2EnvironmentOptionsVtbl, options, put_AdditionalBrowserArguments);
TALVORN_WV2_SLOT(ICoreWebView2EnvironmentOptionsVtbl, options, get_Language);
TALVORN_WV2_SLOT(ICoreWebView2EnvironmentOptionsVtbl, options, put_Language);
TALVORN_WV2_SLOT(ICoreWebView2EnvironmentOptionsVtbl, options, get_TargetCompatibleBrowserVersion);
TALVORN_WV2_SLOT(ICoreWebView2EnvironmentOptionsVtbl, options, put_TargetCompatibleBrowserVersion);
TALVORN_WV2_SLOT(ICoreWebView2EnvironmentOptionsVtbl, options, get_AllowSingleSignOnUsingOSPrimaryAccount);
TALVORN_WV2_SLOT(ICoreWebView2EnvironmentOptionsVtbl, options, put_AllowSingleSignOnUsingOSPrimaryAccount);
// Only slots the program calls are checked; the declarations above keep the slots between them in
// place.
TALVORN_WV2_SLOT(ICoreWebView2ControllerVtbl, controller, put_IsVisible);
TALVORN_WV2_SLOT(ICoreWebView2ControllerVtbl, controller, put_Bounds);
TALVORN_WV2_SLOT(ICoreWebView2ControllerVtbl, controller, MoveFocus);
TALVORN_WV2_SLOT(ICoreWebView2ControllerVtbl, controller, NotifyParentWindowPositionChanged);
// Close and get_CoreWebView2 are checked apart from NotifyParentWindowPositionChanged, so a
// miscount among the key events would fail before them.
TALVORN_WV2_SLOT(ICoreWebView2ControllerVtbl, controller, Close);
TALVORN_WV2_SLOT(ICoreWebView2ControllerVtbl, controller, get_CoreWebView2);
// Each used ICoreWebView2 slot is checked, from the settings getter to the last event, so a
// missing placeholder event fails here.
TALVORN_WV2_SLOT(ICoreWebView2Vtbl, webview, get_Settings);
TALVORN_WV2_SLOT(ICoreWebView2Vtbl, webview, get_Source);
TALVORN_WV2_SLOT(ICoreWebView2Vtbl, webview, Navigate);
TALVORN_WV2_SLOT(ICoreWebView2Vtbl, webview, NavigateToString);
TALVORN_WV2_SLOT(ICoreWebView2Vtbl, webview, add_NavigationStarting);
TALVORN_WV2_SLOT(ICoreWebView2Vtbl, webview, add_PermissionRequested);
TALVORN_WV2_SLOT(ICoreWebView2Vtbl, webview, AddScriptToExecuteOnDocumentCreated);
TALVORN_WV2_SLOT(ICoreWebView2Vtbl, webview, ExecuteScript);
TALVORN_WV2_SLOT(ICoreWebView2Vtbl, webview, PostWebMessageAsString);
TALVORN_WV2_SLOT(ICoreWebView2Vtbl, webview, add_WebMessageReceived);
TALVORN_WV2_SLOT(ICoreWebView2Vtbl, webview, add_NewWindowRequested);
// Both settings vtables use the same settings indices, which holds only because Settings4 repeats
// the base slots unchanged at its start.
TALVORN_WV2_SLOT(ICoreWebView2SettingsVtbl, settings, put_AreDevToolsEnabled);
TALVORN_WV2_SLOT(ICoreWebView2SettingsVtbl, settings, put_AreDefaultContextMenusEnabled);
TALVORN_WV2_SLOT(ICoreWebView2Settings4Vtbl, settings, put_AreDevToolsEnabled);
// Password autosave and general autofill sit past the additions of three interface versions, where
// a miscount there shows first.
TALVORN_WV2_SLOT(ICoreWebView2Settings4Vtbl, settings, put_IsPasswordAutosaveEnabled);
TALVORN_WV2_SLOT(ICoreWebView2Settings4Vtbl, settings, put_IsGeneralAutofillEnabled);
// The message, permission, navigation and new-window args are checked per slot the handlers read
// or write.
TALVORN_WV2_SLOT(ICoreWebView2WebMessageReceivedEventArgsVtbl, messageArgs, get_Source);
TALVORN_WV2_SLOT(ICoreWebView2WebMessageReceivedEventArgsVtbl, messageArgs, TryGetWebMessageAsString);
TALVORN_WV2_SLOT(ICoreWebView2PermissionRequestedEventArgsVtbl, permissionArgs, get_Uri);
TALVORN_WV2_SLOT(ICoreWebView2PermissionRequestedEventArgsVtbl, permissionArgs, get_PermissionKind);
TALVORN_WV2_SLOT(ICoreWebView2PermissionRequestedEventArgsVtbl, permissionArgs, put_State);
TALVORN_WV2_SLOT(ICoreWebView2NavigationStartingEventArgsVtbl, navigationArgs, get_Uri);
TALVORN_WV2_SLOT(ICoreWebView2NavigationStartingEventArgsVtbl, navigationArgs, put_Cancel);
TALVORN_WV2_SLOT(ICoreWebView2NewWindowRequestedEventArgsVtbl, newWindowArgs, get_Uri);
TALVORN_WV2_SLOT(ICoreWebView2NewWindowRequestedEventArgsVtbl, newWindowArgs, put_Handled);
#undef TALVORN_WV2_SLOT

// ---- Interface ids ----

inline constexpr GUID IID_ICoreWebView2EnvironmentOptions = {
    0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
// Interface ids, compared in QueryInterface or passed to it; each belongs to the interface its
// name gives.
inline constexpr GUID IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID IID_ICoreWebView2WebMessageReceivedEventHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID IID_ICoreWebView2PermissionRequestedEventHandler = {
    0x15e1c6a3, 0xc72a, 0x4df3, {0x91, 0xd7, 0xd0, 0x97, 0xfb, 0xec, 0x6b, 0xfd}};
inline constexpr GUID IID_ICoreWebView2NavigationStartingEventHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID IID_ICoreWebView2NewWindowRequestedEventHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
// Passed to QueryInterface on the settings object to reach the extended vtable above.
inline constexpr GUID IID_ICoreWebView2Settings4 = {
    0xcb56846c, 0x4168, 0x4d53, {0xb0, 0x4f, 0x03, 0xb6, 0xd6, 0x79, 0x6f, 0xf2}};

// The loader's export and the runtime's own entry point.
using createEnvironmentWithOptions = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
using createEnvironmentInternal = HRESULT(STDAPICALLTYPE*)(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace talvorn::wv2
