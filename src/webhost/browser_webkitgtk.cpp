#include "webhost/browser_webkitgtk.h"

#include <filesystem>
#include <random>
#include <utility>

#include "base/startlog.h"
#include "base/uithread.h"
#include "net/engine_webkitgtk.h"
#include "webhost/bridge.h"
#include "webhost/navigation.h"

namespace talvorn {

namespace {

std::string randomToken() {
  std::random_device rd;
  std::string t;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(rd()));
    t += part;
  }
  return t;
}

}  // namespace

// WebKitGTK does not say which frame posted a message, and every frame can post. The transport
// therefore goes only into top-level documents and prefixes each message with this run's token, the
// document's own id and its address, taken before any page script runs. The token sits in a closure
// that page scripts cannot read, and the built-ins it uses are captured before the page can replace
// them. Then come two flags: "e" once the page listens for `message` events (so that the echo is not
// sent to a page that cannot observe it), and the kind: "h" for the document's announcement, "s" for
// a string message, "n" for any other (which arrives as an empty text).
std::string Browser::transportScript() const {
  return "(function() {"
         " var token = \"" +
         token_ +
         "\";"
         " var bytes = crypto.getRandomValues(new Uint8Array(16)), doc = \"\";"
         " for (var i = 0; i < 16; i++) doc += (bytes[i] + 256).toString(16).slice(1);"
         " Object.defineProperty(window, \"" +
         documentIdProperty +
         "\", {value: doc});"
         " var src = location.href;"
         " if (src.slice(0, 5) === \"data:\") src = \"data:\";"
         " var handler = window.webkit.messageHandlers.external, post = handler.postMessage, apply = "
         "Reflect.apply;"
         " var hub = new EventTarget(), listen = hub.addEventListener, listening = false;"
         " function head(kind) { return token + doc + src + \"\\n\" + (listening ? \"e\" : \"-\") + kind; }"
         " function send(m) {"
         " apply(post, handler, [typeof m === \"string\" ? head(\"s\") + m : head(\"n\")]); }"
         " hub.addEventListener = function(type) {"
         " if (type === \"message\") listening = true;"
         " return apply(listen, hub, arguments); };"
         " hub.postMessage = function(m) { send(m); };"
         " window.external = {invoke: function(s) { send(s); }};"
         " window.chrome = window.chrome || {};"
         " window.chrome.webview = hub;"
         " apply(post, handler, [head(\"h\")]);"
         " })()";
}

void Browser::Embed(GtkWindow* window) {
  token_ = randomToken();
  std::filesystem::path profile = std::filesystem::path(DataPath) / "EBWebView";
  std::string data = (profile / "Default").string(), cache = (profile / "Default" / "Cache").string();
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  // Without a store of their own, cookies live in memory only and the sign-in ends with the process.
  const std::string cookies = (profile / "Default" / "Cookies").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(dm),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
  ucm_ = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm_, nullptr));

  WebKitSettings* s = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(s, DevToolsEnabled);
  // A voice service: the page asks for the microphone; the permission answer decides.
  webkit_settings_set_enable_media_stream(s, TRUE);
  webkit_settings_set_enable_webrtc(s, TRUE);
  applyEngine(ctx, dm, s, view_);
  g_object_unref(dm);
  g_object_unref(ctx);

  g_signal_connect(ucm_, "script-message-received::external", G_CALLBACK(onMessage), this);
  webkit_user_content_manager_register_script_message_handler(ucm_, "external");
  g_signal_connect(view_, "permission-request", G_CALLBACK(onPermission), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);

  WebKitUserScript* transport =
      webkit_user_script_new(transportScript().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm_, transport);
  webkit_user_script_unref(transport);
  Init(dropGuardScript);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
}

void Browser::onMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
  auto* me = static_cast<Browser*>(self);
  if (me->ScriptEngineStarted) std::exchange(me->ScriptEngineStarted, nullptr)();
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(v)) return;
  char* s = jsc_value_to_string(v);
  std::string raw = s ? s : "";
  g_free(s);
  me->received(raw);
}

void Browser::received(const std::string& raw) {
  constexpr std::size_t idSize = 32;
  if (raw.compare(0, token_.size(), token_) != 0) return;  // a subframe, or a forgery
  const std::size_t at = token_.size() + idSize;
  auto nl = raw.find('\n', at);
  if (nl == std::string::npos || nl + 2 >= raw.size()) return;
  const std::string id = raw.substr(token_.size(), idSize), src = raw.substr(at, nl - at);
  const bool listening = raw[nl + 1] == 'e';
  const char kind = raw[nl + 2];
  if (kind == 'h') {
    // The program's own page is the next "about:blank" after it asked for one; any announcement
    // ends the wait, so a later "about:blank" of the page's making is not taken for it.
    const bool local = std::exchange(ownPagePending_, false) && src == "about:blank";
    if (DocumentStarted) DocumentStarted(id, src, local);
    return;
  }
  const std::string text = kind == 's' ? raw.substr(nl + 3) : std::string();
  if (MessageCallback) MessageCallback(id, text);
  // Every message comes back to the page as a `message` event with its own text.
  if (listening)
    Eval("(function(w) { w && w.dispatchEvent && w.dispatchEvent(new MessageEvent(\"message\", {data: " +
         jsonString(text) + "})); })(window.chrome && window.chrome.webview)");
}

// Permissions (microphone, camera, notifications, clipboard …) go only to a trusted top-level
// document. WebKitGTK does not tell which frame asks: a frame the page delegates a permission to
// (`allow=`) asks in its name, as the engine's own rules for delegation allow.
gboolean Browser::onPermission(WebKitWebView*, WebKitPermissionRequest* req, gpointer self) {
  auto* me = static_cast<Browser*>(self);
  if (me->DocumentTrusted && me->DocumentTrusted())
    webkit_permission_request_allow(req);
  else
    webkit_permission_request_deny(req);
  return TRUE;
}

// The window's document is the service's or one of the program's pages. WebKitGTK tells which load is
// the top-level document's only at its response, so that is where it is decided; a new window is never
// made. What goes elsewhere over http(s) opens in the system's browser.
gboolean Browser::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                 gpointer self) {
  auto* me = static_cast<Browser*>(self);
  std::string address;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* a =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    address = uri ? uri : "";
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(r)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
    address = uri ? uri : "";
    const bool ours = me->ownPagePending_ && address == "about:blank";
    if (topLevelNavigation(address, ours, me->AllowSource) == navigationVerdict::show) return FALSE;
  } else {
    return FALSE;
  }
  webkit_policy_decision_ignore(d);
  if (topLevelNavigation(address, false, nullptr) == navigationVerdict::outside) {
    if (me->OpenOutside) me->OpenOutside(address);
  } else {
    const auto page = address.substr(0, address.find(':'));
    startLog("navigation refused: a " + page.substr(0, 16) + ": document");
  }
  return TRUE;
}

// A top-level load that fails before its response (an address that does not resolve, a server that
// does not answer) never reaches the response's decision. Where the window would not have shown it,
// no error page replaces the document either: an http(s) address goes to the system's browser.
gboolean Browser::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  auto* me = static_cast<Browser*>(self);
  // A load the response's decision stopped was handled there.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return TRUE;
  const std::string address = uri ? uri : "";
  if (topLevelNavigation(address, false, me->AllowSource) == navigationVerdict::show ||
      address == "about:blank")
    return FALSE;
  if (topLevelNavigation(address, false, nullptr) == navigationVerdict::outside && me->OpenOutside)
    me->OpenOutside(address);
  return TRUE;
}

void Browser::Focus() {
  if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
}
void Browser::Show() {
  if (view_) gtk_widget_show(GTK_WIDGET(view_));
}
void Browser::Hide() {
  if (view_) gtk_widget_hide(GTK_WIDGET(view_));
}

void Browser::Navigate(const std::string& url) {
  webkit_web_view_load_uri(view_, url.c_str());
}

void Browser::NavigateToString(const std::string& html) {
  ownPagePending_ = true;
  webkit_web_view_load_html(view_, html.c_str(), "about:blank");
}

void Browser::Init(const std::string& js) {
  WebKitUserScript* s = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm_, s);
  webkit_user_script_unref(s);
}

void Browser::Eval(const std::string& js) {
  requireUIThread("a script for the page");
  webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// One constant function body for every answer: the page compiles it once, where a script with the
// value written into it would be new text to compile for every call. The page sees what the resolve
// and reject scripts give it: the entry's function called with the value, then the entry cleared;
// a document other than the caller's sees nothing.
void Browser::Settle(const settlement& s) {
  requireUIThread("a script for the page");
  static const std::string body = std::string("if (window.") + documentIdProperty +
                                  " !== doc) return; window._rpc[id][how](JSON.parse(value)); "
                                  "window._rpc[id] = undefined";
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "id", g_variant_new_int64(s.id));
  g_variant_builder_add(&args, "{sv}", "how", g_variant_new_string(s.resolved ? "resolve" : "reject"));
  g_variant_builder_add(&args, "{sv}", "value", g_variant_new_string(s.value.c_str()));
  g_variant_builder_add(&args, "{sv}", "doc", g_variant_new_string(s.documentId.c_str()));
  webkit_web_view_call_async_javascript_function(view_, body.data(), static_cast<gssize>(body.size()),
                                                 g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

}  // namespace talvorn
