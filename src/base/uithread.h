#pragma once
// The UI thread: the main thread, which runs the start routine and the window's loop.
namespace talvorn {

// Marks the calling thread as the UI thread; the start routine does it first.
void markUIThread();
bool onUIThread();
// Throws std::logic_error naming `what` when called off the UI thread: work that touches the window,
// the browser or the page from another thread is a fault to stop at once, not a race to hope about.
void requireUIThread(const char* what);

}  // namespace talvorn
