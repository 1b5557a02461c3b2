#pragma once
// The browser control on WebKitGTK: the view inside the host window, its profile under `EBWebView`,
// the bridge's transport into every top-level document and the answers to permission requests.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <string>

#include "webhost/bridge.h"

namespace talvorn {

class Browser {
 public:
  std::string DataPath;  // the profile lies in its folder `EBWebView`
  bool DevToolsEnabled = false;
  // A top-level document announced itself: its own id, its address, and whether the program loaded
  // it as one of its own pages.
  std::function<void(const std::string& id, const std::string& address, bool local)> DocumentStarted;
  // A message of the top-level document with that id, before any trust check.
  std::function<void(const std::string& id, const std::string& text)> MessageCallback;
  std::function<bool(const std::string&)> AllowSource;  // which addresses are the service's
  std::function<bool()> DocumentTrusted;                // whether the current document is trusted
  std::function<void(const std::string&)> OpenOutside;  // an http(s) address for the system's browser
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
  // Resolves (or rejects) the page's pending call with the JSON text of the answer, in the document
  // that made the call only.
  void Settle(const settlement& s);

 private:
  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self);
  static gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* req, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                 gpointer self);
  void received(const std::string& raw);
  std::string transportScript() const;

  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  std::string token_;            // proves a message comes from a top-level document's bridge script
  bool ownPagePending_ = false;  // NavigateToString loads one of the program's pages
};

}  // namespace talvorn
