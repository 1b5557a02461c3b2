/*
 * Lets tests drive the desktop ports through fakes. Their answers come from public fields the test
 * sets, such as isShown, isMax, isVisible, current, list and fg. Their actions append fixed short
 * strings to a callLog held by reference. Tests compare the whole log to an expected vector, so
 * the exact text of each entry is part of the contract. The shared log must also outlive every
 * fake that holds it. fakeMonitors alone keeps no log.
 */
#pragma once
// Fakes of the desktop ports: each records what it was asked in one shared call log.
#include <algorithm>
#include <string>
#include <vector>

#include "base/autostart.h"
#include "base/program.h"
#include "desktop/ports.h"

namespace talvorn {

using callLog = std::vector<std::string>;

struct fakeTray : TrayIcon {
  explicit fakeTray(callLog& l) : log(l) {}
  bool shown() override { return isShown; }
  void setTip(const std::string& t) override { log.push_back("tip " + t); }
  void setPicture(const std::string& n) override { log.push_back("picture " + n); }
  void remove() override { log.push_back("tray remove"); }
  callLog& log;
  bool isShown = true;
};

struct fakeNotifier : Notifier {
  explicit fakeNotifier(callLog& l) : log(l) {}
  void notify(const std::string& title, const std::string& text) override {
    // Title and text are joined with " | " so one entry holds both.
    log.push_back("notify " + title + " | " + text);
  }
  callLog& log;
};

struct fakeWindow : MainWindow {
  explicit fakeWindow(callLog& l) : log(l) {}
  // The argument is ignored; only the call itself is logged.
  void showAndRaise(const std::string&) override { log.push_back("show"); }
  void hide() override { log.push_back("hide"); }
  void minimise() override { log.push_back("minimise"); }
  void maximise() override { log.push_back("maximise"); }
  void restore() override { log.push_back("restore"); }
  bool maximised() override { return isMax; }
  bool visible() override { return isVisible; }
  void beginMove() override { log.push_back("move"); }
  void beginResize(resizeEdge e) override {
    // Only top and topLeft get their own letters; every other edge is logged as tr.
    log.push_back(std::string("resize ") + (e == resizeEdge::top       ? "t"
                                            : e == resizeEdge::topLeft ? "tl"
                                                                       : "tr"));
  }
  void requestClose() override { log.push_back("close"); }
  void setFullscreen(bool on) override { log.push_back(on ? "fullscreen on" : "fullscreen off"); }
  // Leaving current empty lets a test act out a placement that cannot be read.
  std::optional<windowPlacement> placement() override { return current; }
  void place(const winPos& p) override {
    // Logs left, top, right and bottom, plus " max" when maximised, e.g. place -8,-8,1000,700 max.
    log.push_back("place " + std::to_string(p.L) + "," + std::to_string(p.T) + "," + std::to_string(p.R) +
                  "," + std::to_string(p.B) + (p.Max ? " max" : ""));
  }
  callLog& log;
  bool isMax = false, isVisible = true;
  std::optional<windowPlacement> current;
};

struct fakeMonitors : MonitorList {
  std::vector<screenRect> monitors() override { return list; }
  // By default there is one 1920x1080 monitor at the origin; tests push more to make a saved
  // position reachable.
  std::vector<screenRect> list{{0, 0, 1920, 1080}};
};

struct fakeProgram : ProgramControl {
  explicit fakeProgram(callLog& l) : log(l) {}
  void quit() override { log.push_back("quit"); }
  bool quitting() const override { return false; }
  result<> restartSelf(const std::vector<std::string>& extra) override {
    std::string line = "restart";
    // Extra arguments are appended with spaces, so {a, b} logs "restart a b".
    for (auto& a : extra) line += " " + a;
    log.push_back(line);
    return {};
  }
  callLog& log;
};

struct fakeAutostart : Autostart {
  explicit fakeAutostart(callLog& l) : log(l) {}
  bool on() override { return isOn; }
  result<> set(bool v) override {
    log.push_back(v ? "autostart on" : "autostart off");
    isOn = v;
    return {};
  }
  callLog& log;
  bool isOn = false;
};

struct fakeWindows : WindowList {
  explicit fakeWindows(callLog& l) : log(l) {}
  std::vector<topWindow> windows() override {
    // Only windows() counts as an enumeration, which lets tests see whether a lookup avoided
    // listing every window.
    ++enumerations;
    return list;
  }
  std::optional<topWindow> find(windowId id) override {
    // Matches on id alone in the current list, so replacing an entry under the same id acts out a
    // reused id.
    auto it = std::find_if(list.begin(), list.end(), [&](auto& w) { return w.id == id; });
    if (it == list.end()) return std::nullopt;
    return *it;
  }
  std::optional<windowId> foreground() override { return fg; }
  // The program's own process is fixed at 100, which the topmost tests rely on.
  std::uint64_t ownProcess() override { return 100; }
  void setAbove(windowId id, bool on) override {
    log.push_back("above " + std::to_string(id) + (on ? " on" : " off"));
  }
  callLog& log;
  std::vector<topWindow> list;
  std::optional<windowId> fg;
  int enumerations = 0;
};

}  // namespace talvorn
