#pragma once
// How the process lives and ends: shared flags, restart, quit, the fatal-error handler.
#include <atomic>
#include <cstdint>
#include <string>

namespace talvorn {

class WebView;
using WindowHandle = std::uint64_t;

extern std::atomic<bool> quitting;   // set by quit; a close then really closes
extern std::atomic<bool> streaming;  // the page reports that it is streaming
extern std::string lastCrash;        // the previous run's crash report, handed to the page once

// The host window, process-wide once created (null before), and its native window.
extern std::atomic<WebView*> host;
extern std::atomic<WindowHandle> mainWindow;
// Marks the calling thread as the UI thread; the start routine does it first.
void setUIThread();
bool onUIThread();

// Orderly end from any thread: the window is destroyed on the UI thread and the loop returns.
void quit();
// Starts a new instance with "--restart <this pid>" and ends this process at once (status 0).
[[noreturn]] void restartSelf();
// Same, with the extra arguments after the pid (for example "--clearcache").
[[noreturn]] void restartSelfWith(const std::string& extraArg);

// From now on a fatal error (uncaught exception, crash signal) writes a "PANIC: " entry to the
// start log, shows the crash message in the settings language and ends the process with status 0.
void installFatalHandler();
// The text of the exception that is ending the process, for the "PANIC: " entry.
std::string terminateReason();

// The crash box shown for a fatal error: reads the settings language itself.
void showCrashBox(const std::string& error);

// Native window operations the application core needs on the main window (UI thread only).
void windowShow(WindowHandle w);  // restore, show and bring to the foreground
void windowHide(WindowHandle w);
void windowDestroy(WindowHandle w);

}  // namespace talvorn
