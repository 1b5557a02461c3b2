#include "webhost/browser_webkitgtk.h"

#include <filesystem>
#include <random>
#include <utility>

#include "base/uithread.h"
#include "net/engine_webkitgtk.h"
#include "webhost/bridge.h"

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
// therefore goes only into top-level documents and prefixes each message with this run's token and
// the document's own address, taken before any page script runs. The token sits in a closure that
// page scripts cannot read, and the built-ins it uses are captured before the page can replace them.
// Then come two flags: "s" for a string message ("n" for any other, which arrives as an empty
// text), and "e" once the page listens for `message` events, so that the echo is not sent to a
// page that cannot observe it.
std::string Browser::transportScript() const {
  return "(function() {"
         " var token = \"" +
         token_ +
         "\";"
         " var src = location.href;"
         " if (src.slice(0, 5) === \"data:\") src = \"data:\";"
         " var handler = window.webkit.messageHandlers.external, post = handler.postMessage, apply = "
         "Reflect.apply;"
         " var hub = new EventTarget(), listen = hub.addEventListener, listening = false;"
         " function send(m) {"
         " var head = token + src + \"\\n\" + (listening ? \"e\" : \"-\");"
         " apply(post, handler, [typeof m === \"string\" ? head + \"s\" + m : head + \"n\"]); }"
         " hub.addEventListener = function(type) {"
         " if (type === \"message\") listening = true;"
         " return apply(listen, hub, arguments); };"
         " hub.postMessage = function(m) { send(m); };"
         " window.external = {invoke: function(s) { send(s); }};"
         " window.chrome = window.chrome || {};"
         " window.chrome.webview = hub;"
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
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);

  WebKitUserScript* transport =
      webkit_user_script_new(transportScript().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm_, transport);
  webkit_user_script_unref(transport);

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
  if (raw.compare(0, token_.size(), token_) != 0) return;  // a subframe, or a forgery
  auto nl = raw.find('\n', token_.size());
  if (nl == std::string::npos || nl + 2 >= raw.size()) return;
  const std::string src = raw.substr(token_.size(), nl - token_.size());
  const bool listening = raw[nl + 1] == 'e';
  const std::string text = raw[nl + 2] == 's' ? raw.substr(nl + 3) : std::string();
  bool trusted = !AllowSource || (!src.empty() && AllowSource(src));
  if (trusted && MessageCallback) MessageCallback(text);
  // Every message comes back to the page as a `message` event with its own text.
  if (listening)
    Eval("(function(w) { w && w.dispatchEvent && w.dispatchEvent(new MessageEvent(\"message\", {data: " +
         jsonString(text) + "})); })(window.chrome && window.chrome.webview)");
}

// Permissions (microphone, camera, notifications, clipboard …) go only to a trusted top-level page.
gboolean Browser::onPermission(WebKitWebView*, WebKitPermissionRequest* req, gpointer self) {
  auto* me = static_cast<Browser*>(self);
  bool allow = !me->committed_.empty() && (!me->AllowSource || me->AllowSource(me->committed_));
  if (allow)
    webkit_permission_request_allow(req);
  else
    webkit_permission_request_deny(req);
  return TRUE;
}

// The view's address moves to the new one as soon as a load starts; until the new document is
// committed, the one on screen is still the old one.
void Browser::onLoadChanged(WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
  if (e != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(v);
  static_cast<Browser*>(self)->committed_ = uri ? uri : "";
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
// and reject scripts give it: the entry's function called with the value, then the entry cleared.
void Browser::Settle(std::int64_t id, bool resolved, const std::string& value) {
  requireUIThread("a script for the page");
  static constexpr const char body[] = "window._rpc[id][how](JSON.parse(value)); window._rpc[id] = undefined";
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "id", g_variant_new_int64(id));
  g_variant_builder_add(&args, "{sv}", "how", g_variant_new_string(resolved ? "resolve" : "reject"));
  g_variant_builder_add(&args, "{sv}", "value", g_variant_new_string(value.c_str()));
  webkit_web_view_call_async_javascript_function(view_, body, sizeof body - 1, g_variant_builder_end(&args),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace talvorn
