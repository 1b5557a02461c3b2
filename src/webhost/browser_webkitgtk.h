#pragma once
// The browser control on WebKitGTK: the view inside the host window, its profile under `EBWebView`,
// the bridge's transport into every top-level document and the answers to permission requests.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <string>

namespace talvorn {

class Browser {
 public:
  std::string DataPath;  // the profile lies in its folder `EBWebView`
  bool DevToolsEnabled = false;
  std::function<void(const std::string&)> MessageCallback;  // the text of a trusted page's message
  std::function<bool(const std::string&)> AllowSource;      // which top-level documents may call
  // Called once, with the first message from any page: the engine's script library has started in
  // this process by then.
  std::function<void()> ScriptEngineStarted;

  // Creates the view inside `window` and shows it.
  void Embed(GtkWindow* window);
  void Focus();
  void Show();
  void Hide();
  void Navigate(const std::string& url);
  void NavigateToString(const std::string& html);  // the document's address is "about:blank"
  void Init(const std::string& js);                // runs at the start of every later document
  void Eval(const std::string& js);
  // Resolves (or rejects) the page's pending call `id` with the JSON text `value`.
  void Settle(std::int64_t id, bool resolved, const std::string& value);

 private:
  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self);
  static gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* req, gpointer self);
  static void onLoadChanged(WebKitWebView* v, WebKitLoadEvent e, gpointer self);
  void received(const std::string& raw);
  std::string transportScript() const;

  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  std::string token_;      // proves a message comes from a top-level document's bridge script
  std::string committed_;  // address of the top-level document on screen
};

}  // namespace talvorn
