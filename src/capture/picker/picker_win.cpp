/*
 * Runs each open-file dialog on a thread of its own, which initializes COM, shows IFileOpenDialog,
 * hands the path or nothing to the callback and only then marks itself done. One record per dialog
 * sits in a list under mu_. Each choose() first joins the threads already done. The destructor
 * takes the whole list, closes every window of each dialog thread until it reports done, and joins
 * it.
 */
#include "capture/picker/picker_win.h"

#include <windows.h>
// After windows.h: the shell's interfaces build on it.
#include <shobjidl.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/utf16_win32.h"

namespace talvorn {

struct WinFilePicker::dialog {
  std::thread thread;
  // 0 until the thread has started and stored its id.
  std::atomic<DWORD> threadId{0};
  std::atomic<bool> done{false};
};

namespace {

// The chosen file's path; nothing for a cancel or any failure of the dialog.
std::optional<std::string> show(HWND owner, const pickRequest& request) {
  IFileOpenDialog* d = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&d))) || !d)
    return std::nullopt;
  // All strings are made before any filter spec points at them; the vector may still move them
  // while it grows.
  std::vector<std::wstring> texts;
  for (const fileFilter& f : request.filters) {
    std::string joined;
    // For example {"*.mp3", "*.ogg"} gives "*.mp3;*.ogg".
    for (const std::string& p : f.patterns) joined += (joined.empty() ? "" : ";") + p;
    texts.push_back(widen(f.name));
    texts.push_back(widen(joined));
  }
  std::vector<COMDLG_FILTERSPEC> specs;
  for (std::size_t i = 0; i + 1 < texts.size(); i += 2)
    specs.push_back({texts[i].c_str(), texts[i + 1].c_str()});
  d->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
  // The index counts from 1, so this selects the first filter.
  d->SetFileTypeIndex(1);
  d->SetTitle(widen(request.title).c_str());
  FILEOPENDIALOGOPTIONS options = 0;
  d->GetOptions(&options);
  // Added to the options the dialog already has rather than replacing them.
  d->SetOptions(options | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST | FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR);
  std::optional<std::string> path;
  if (SUCCEEDED(d->Show(owner))) {
    IShellItem* item = nullptr;
    if (SUCCEEDED(d->GetResult(&item)) && item) {
      PWSTR name = nullptr;
      if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) && name) {
        path = narrow(name);
        CoTaskMemFree(name);
      }
      item->Release();
    }
  }
  d->Release();
  return path;
}

// Returning TRUE goes on to every other window of the thread.
BOOL CALLBACK closeWindow(HWND w, LPARAM) {
  PostMessageW(w, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

WinFilePicker::WinFilePicker(std::uintptr_t owner) : owner_(owner) {}

WinFilePicker::~WinFilePicker() {
  std::list<std::unique_ptr<dialog>> all;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock; the waiting below then holds no lock.
    all.swap(dialogs_);
  }
  for (auto& d : all) {
    // Closing the dialog's window cancels it, as its own close button would.
    while (!d->done) {
      // The thread may not have stored its id yet; the close is posted again every 20 ms until the
      // dialog is done.
      if (DWORD id = d->threadId) EnumThreadWindows(id, closeWindow, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    d->thread.join();
  }
}

void WinFilePicker::reap() {
  for (auto it = dialogs_.begin(); it != dialogs_.end();) {
    if (!(*it)->done) {
      ++it;
      continue;
    }
    (*it)->thread.join();
    it = dialogs_.erase(it);
  }
}

void WinFilePicker::choose(const pickRequest& request,
                           std::function<void(std::optional<std::string>)> chosen) {
  std::lock_guard lock(mu_);
  reap();
  auto& d = dialogs_.emplace_back(std::make_unique<dialog>());
  d->thread = std::thread(
      [owner = reinterpret_cast<HWND>(owner_), request, chosen = std::move(chosen), me = d.get()] {
        me->threadId = GetCurrentThreadId();
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        std::optional<std::string> path = show(owner, request);
        // S_FALSE (COM already set up on this thread) also needs its CoUninitialize; a failed call
        // does not.
        if (com == S_OK || com == S_FALSE) CoUninitialize();
        chosen(std::move(path));
        // Set only after the callback returns, so a join that follows never waits on a callback
        // still running.
        me->done = true;
      });
}

}  // namespace talvorn
