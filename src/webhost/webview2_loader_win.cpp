/*
 * Chooses how a WebView2 environment gets started and returns a function that starts it.
 * loadRuntime first looks for a loader library beside the executable. Failing that, it uses a
 * fixed runtime folder from the environment, or an installed runtime that installedRuntime finds
 * through the registry. Past the loader, it loads the runtime's own library and hands that library
 * a process-lifetime environmentOptions object, filled by optionsFromEnvironment, whose hand-built
 * vtable reports the browser arguments. Failures return error text naming the path, with the
 * Windows error code where one applies.
 */
#include "webhost/webview2_loader_win.h"

#include <cwchar>
#include <optional>

#include "base/os.h"
#include "base/utf16_win32.h"

namespace talvorn {
namespace {

using namespace wv2;

// Must run straight after the failing Windows call, before anything else can overwrite the
// thread's last-error code.
std::string lastError(const std::wstring& what) {
  return narrow(what) + ": error " + std::to_string(GetLastError());
}

// Loads a library by full path only: the folders of the system's search order never take part.
HMODULE loadFrom(const std::wstring& path) {
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Gives false for a missing path and for a directory, so a folder with the loader's name is passed
// over and the search moves on.
bool isFile(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Copies the string and its terminating null into COM task memory, which a COM caller frees for an
// out-string. Returns null when the allocation fails.
wchar_t* taskCopy(const std::wstring& s) {
  auto* p = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (p) std::wmemcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The options a runtime started without the loader needs: the loader would otherwise have read
// the browser arguments from the environment. Setters are accepted and ignored; nothing sets them.
struct environmentOptions : ICoreWebView2EnvironmentOptions {
  std::wstring args;

  static environmentOptions* of(ICoreWebView2EnvironmentOptions* p) {
    return static_cast<environmentOptions*>(p);
  }
  static HRESULT STDMETHODCALLTYPE queryInterface(ICoreWebView2EnvironmentOptions* self, REFIID riid,
                                                  void** out) {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions)) {
      *out = self;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Lives as long as the process: the runtime may keep it.
  static ULONG STDMETHODCALLTYPE fixedCount(ICoreWebView2EnvironmentOptions*) { return 1; }
  // Empty arguments give null with S_OK. Otherwise the caller gets a fresh copy, and a failed copy
  // gives E_OUTOFMEMORY.
  static HRESULT STDMETHODCALLTYPE getArgs(ICoreWebView2EnvironmentOptions* self, LPWSTR* value) {
    if (!value) return E_POINTER;
    const std::wstring& a = of(self)->args;
    *value = a.empty() ? nullptr : taskCopy(a);
    return a.empty() || *value ? S_OK : E_OUTOFMEMORY;
  }
  static HRESULT STDMETHODCALLTYPE getUnset(ICoreWebView2EnvironmentOptions*, LPWSTR* value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE putIgnored(ICoreWebView2EnvironmentOptions*, LPCWSTR) { return S_OK; }
  static HRESULT STDMETHODCALLTYPE getSignOn(ICoreWebView2EnvironmentOptions*, BOOL* allow) {
    if (!allow) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE putSignOn(ICoreWebView2EnvironmentOptions*, BOOL) { return S_OK; }

  // The order follows the interface's slots: QueryInterface, then the two count methods (both
  // fixedCount), then getter and setter pairs for arguments, language, target version and sign-on.
  // Every setter except sign-on's is putIgnored.
  static constexpr ICoreWebView2EnvironmentOptionsVtbl vtbl{queryInterface, fixedCount, fixedCount, getArgs,
                                                            putIgnored,     getUnset,   putIgnored, getUnset,
                                                            putIgnored,     getSignOn,  putSignOn};
  environmentOptions() : ICoreWebView2EnvironmentOptions{&vtbl} {}
};

constexpr const wchar_t* runtimeClient =
    L"\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::optional<std::wstring> registryText(HKEY root, const std::wstring& key, const wchar_t* name,
                                         REGSAM view) {
  HKEY k;
  // An absent key gives nullopt quietly, so the caller just tries the next scope.
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &k) != ERROR_SUCCESS) return std::nullopt;
  wchar_t buf[MAX_PATH];
  // RegGetValueW takes the size in bytes and fails rather than truncating a longer value. With
  // RRF_RT_REG_SZ the string it returns ends in a null.
  DWORD size = sizeof buf;
  LSTATUS r = RegGetValueW(k, nullptr, name, RRF_RT_REG_SZ, nullptr, buf, &size);
  RegCloseKey(k);
  if (r != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(buf);
}

std::wstring knownFolder(const wchar_t* variable) {
  wchar_t buf[MAX_PATH];
  // The call returns the required size, which is at least MAX_PATH, when the buffer is too small,
  // and 0 when the variable is unset; both give an empty string.
  DWORD n = GetEnvironmentVariableW(variable, buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf) : std::wstring();
}

// The installed runtime's folder: `pv` is its version ("0.0.0.0" or empty when it was removed);
// `location`, where the updater writes it, is the folder that holds the version folders.
std::optional<std::wstring> installedRuntime() {
  struct scope {
    HKEY root;
    const wchar_t* key;
    REGSAM view;
    const wchar_t* base;  // environment variable of the default install folder
  };
  // Per-machine comes first, read through the 32-bit registry view; per-user comes second.
  for (const scope& s : {scope{HKEY_LOCAL_MACHINE, L"SOFTWARE", KEY_WOW64_32KEY, L"ProgramFiles(x86)"},
                         scope{HKEY_CURRENT_USER, L"Software", 0, L"LOCALAPPDATA"}}) {
    const std::wstring key = std::wstring(s.key) + runtimeClient;
    auto pv = registryText(s.root, key, L"pv", s.view);
    // A missing, empty or all-zero version marks a removed runtime, so the next scope is tried.
    if (!pv || pv->empty() || *pv == L"0.0.0.0") continue;
    auto location = registryText(s.root, key, L"location", s.view);
    std::wstring base = location && !location->empty()
                            ? *location
                            : knownFolder(s.base) + L"\\Microsoft\\EdgeWebView\\Application";
    return base + L"\\" + *pv;
  }
  return std::nullopt;
}

environmentOptions& optionsFromEnvironment() {
  // Static, so the pointer handed to the runtime stays valid for the whole process; each call
  // rereads the variable into the same object.
  static environmentOptions options;
  options.args = widen(envVar("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS").value_or(""));
  return options;
}

}  // namespace

result<environmentStarter> loadRuntime(const std::wstring& exeFolder) {
  const std::wstring loaderPath = exeFolder + L"\\WebView2Loader.dll";
  // Once the loader file exists, failing to load it or find its export is an error; the direct
  // runtime paths are not tried.
  if (isFile(loaderPath)) {
    HMODULE m = loadFrom(loaderPath);
    if (!m) return fail(lastError(loaderPath));
    auto create = reinterpret_cast<createEnvironmentWithOptions>(
        reinterpret_cast<void*>(GetProcAddress(m, "CreateCoreWebView2EnvironmentWithOptions")));
    if (!create) return fail(narrow(loaderPath) + " has no CreateCoreWebView2EnvironmentWithOptions");
    return environmentStarter([create](const std::wstring& data, auto* handler) {
      // Null browser folder and null options leave the choice of runtime to the loader.
      return create(nullptr, data.c_str(), nullptr, handler);
    });
  }

  int runtimeType = 1;  // a fixed version
  std::wstring folder = widen(envVar("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER").value_or(""));
  if (!folder.empty()) {
    // A path counts as absolute when its second character is a colon or it starts with two
    // backslashes. Anything else, such as "rt\fixed", becomes exeFolder\rt\fixed.
    if (folder.size() < 2 || (folder[1] != L':' && folder.rfind(L"\\\\", 0) != 0))
      folder = exeFolder + L"\\" + folder;
  } else if (auto installed = installedRuntime()) {
    folder = *installed;
    runtimeType = 0;  // the installed, updating runtime
  } else {
    return fail(narrow(loaderPath) + " is missing and no WebView2 runtime is installed");
  }
  // Only the x64 build of the runtime's library is looked for.
  const std::wstring dll = folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  HMODULE m = loadFrom(dll);
  if (!m) return fail(lastError(dll));
  auto create = reinterpret_cast<createEnvironmentInternal>(
      reinterpret_cast<void*>(GetProcAddress(m, "CreateWebViewEnvironmentWithOptionsInternal")));
  if (!create) return fail(narrow(dll) + " has no CreateWebViewEnvironmentWithOptionsInternal");
  environmentOptions& options = optionsFromEnvironment();
  return environmentStarter([create, runtimeType, &options](const std::wstring& data, auto* handler) {
    // The options go in as IUnknown because their first three slots are IUnknown's. The lambda
    // holds a reference to the static object, which outlives it.
    return create(true, runtimeType, data.c_str(), reinterpret_cast<IUnknown*>(&options), handler);
  });
}

}  // namespace talvorn
