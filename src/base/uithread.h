#pragma once
// The UI thread: the main thread, which runs the start routine and the window's loop.
namespace talvorn {

// Marks the calling thread as the UI thread; the start routine does it first.
void markUIThread();
bool onUIThread();

}  // namespace talvorn
