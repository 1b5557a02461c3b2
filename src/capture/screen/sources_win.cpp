#include "capture/screen/sources_win.h"

#include <objbase.h>
#include <ocidl.h>
#include <wincodec.h>

#include <cstdint>

#include "base/utf16_win32.h"

namespace talvorn {
namespace {

// Larger windows or monitors than this on a side get no picture: the full-size copy a window is
// printed into would take gigabytes.
constexpr int maxSourceSide = 16384;
// Far above any thumbnail; it keeps a caller's mistake from asking for a huge bitmap.
constexpr int maxPictureSide = 4096;

bool sane(int w, int h, int limit) {
  return w > 0 && h > 0 && w <= limit && h <= limit;
}

HWND handleOf(std::uint64_t id) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(id));
}

// The title from the window's own record: InternalGetWindowText sends no message, so a hung program
// cannot stall the listing (GetWindowTextLength would). A surrogate pair cut by the limit is dropped
// whole rather than becoming a replacement character.
std::string titleOf(HWND window) {
  wchar_t buf[512];
  int n = InternalGetWindowText(window, buf, 512);
  if (n <= 0) return {};
  if (n > 511) n = 511;
  if (buf[n - 1] >= 0xD800 && buf[n - 1] <= 0xDBFF) --n;
  return narrow(std::wstring_view(buf, static_cast<std::size_t>(n)));
}

std::string exeOf(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  wchar_t path[520];
  DWORD n = 520;
  const BOOL ok = QueryFullProcessImageNameW(process, 0, path, &n);
  CloseHandle(process);
  if (!ok) return {};
  std::wstring_view p(path, n);
  const std::size_t slash = p.find_last_of(L"\\/");
  return narrow(slash == std::wstring_view::npos ? p : p.substr(slash + 1));
}

// DwmGetWindowAttribute, from dwmapi loaded for one listing: a system without it cloaks nothing.
class cloakQuery {
 public:
  cloakQuery() : dwm_(LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    if (dwm_)
      get_ = reinterpret_cast<getAttributeFn>(
          reinterpret_cast<void*>(GetProcAddress(dwm_, "DwmGetWindowAttribute")));
  }
  cloakQuery(const cloakQuery&) = delete;
  cloakQuery& operator=(const cloakQuery&) = delete;
  ~cloakQuery() {
    if (dwm_) FreeLibrary(dwm_);
  }
  bool cloaked(HWND window) const {
    DWORD value = 0;
    return get_ && get_(window, 14 /* DWMWA_CLOAKED */, &value, sizeof value) == S_OK && value != 0;
  }

 private:
  using getAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, PVOID, DWORD);
  HMODULE dwm_;
  getAttributeFn get_ = nullptr;
};

BOOL CALLBACK collectWindow(HWND window, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;
}

BOOL CALLBACK collectMonitor(HMONITOR, HDC, LPRECT r, LPARAM list) {
  reinterpret_cast<std::vector<captureScreen>*>(list)->push_back(
      {r->left, r->top, r->right - r->left, r->bottom - r->top});
  return TRUE;
}

class screenDC {
 public:
  screenDC() : dc_(GetDC(nullptr)) {}
  screenDC(const screenDC&) = delete;
  screenDC& operator=(const screenDC&) = delete;
  ~screenDC() {
    if (dc_) ReleaseDC(nullptr, dc_);
  }
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

// A memory device context with a bitmap like the screen's selected into it; on every exit the DC gets
// its first bitmap back and both are deleted.
class canvas {
 public:
  canvas(HDC screen, int w, int h) : dc_(CreateCompatibleDC(screen)) {
    if (!dc_) return;
    bitmap_ = CreateCompatibleBitmap(screen, w, h);
    if (!bitmap_) return;
    HGDIOBJ old = SelectObject(dc_, bitmap_);
    if (old && old != HGDI_ERROR) old_ = old;
  }
  canvas(const canvas&) = delete;
  canvas& operator=(const canvas&) = delete;
  ~canvas() {
    deselect();
    if (bitmap_) DeleteObject(bitmap_);
    if (dc_) DeleteDC(dc_);
  }
  bool ok() const { return old_ != nullptr; }
  HDC dc() const { return dc_; }
  HBITMAP bitmap() const { return bitmap_; }
  // GetDIBits wants the bitmap out of every DC.
  void deselect() {
    if (old_) SelectObject(dc_, old_);
    old_ = nullptr;
  }

 private:
  HDC dc_;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
};

// The source area scaled to tw × th with halftoning and read back as RGB.
std::optional<rgbPicture> shrink(HDC screen, HDC source, int sx, int sy, int sw, int sh, int tw, int th) {
  canvas small(screen, tw, th);
  if (!small.ok()) return std::nullopt;
  SetStretchBltMode(small.dc(), HALFTONE);
  SetBrushOrgEx(small.dc(), 0, 0, nullptr);  // halftoning asks for it after the mode is set
  if (!StretchBlt(small.dc(), 0, 0, tw, th, source, sx, sy, sw, sh, SRCCOPY)) return std::nullopt;
  small.deselect();

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = tw;
  info.bmiHeader.biHeight = -th;  // rows top to bottom
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  const std::size_t pixels = static_cast<std::size_t>(tw) * static_cast<std::size_t>(th);
  std::vector<std::uint8_t> bgrx(pixels * 4);
  if (GetDIBits(screen, small.bitmap(), 0, static_cast<UINT>(th), bgrx.data(), &info, DIB_RGB_COLORS) != th)
    return std::nullopt;

  rgbPicture p{tw, th, std::vector<std::uint8_t>(pixels * 3)};
  for (std::size_t i = 0; i < pixels; ++i) {
    p.rgb[i * 3] = bgrx[i * 4 + 2];
    p.rgb[i * 3 + 1] = bgrx[i * 4 + 1];
    p.rgb[i * 3 + 2] = bgrx[i * 4];
  }
  return p;
}

template <class T>
class comPtr {
 public:
  comPtr() = default;
  comPtr(const comPtr&) = delete;
  comPtr& operator=(const comPtr&) = delete;
  ~comPtr() {
    if (p_) p_->Release();
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** out() { return &p_; }
  void** outVoid() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

// COM on the calling thread for one call: joins the thread's apartment when it has one already.
class comScope {
 public:
  comScope() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    release_ = SUCCEEDED(hr);
    usable_ = release_ || hr == RPC_E_CHANGED_MODE;
  }
  comScope(const comScope&) = delete;
  comScope& operator=(const comScope&) = delete;
  ~comScope() {
    if (release_) CoUninitialize();
  }
  bool usable() const { return usable_; }

 private:
  bool release_ = false;
  bool usable_ = false;
};

std::string encodeJpeg(const rgbPicture& p, int quality) {
  comPtr<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              factory.outVoid())))
    return {};
  comPtr<IStream> stream;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.out()))) return {};
  comPtr<IWICBitmapEncoder> encoder;
  if (FAILED(factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.out())) ||
      FAILED(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache)))
    return {};
  comPtr<IWICBitmapFrameEncode> frame;
  comPtr<IPropertyBag2> options;
  if (FAILED(encoder->CreateNewFrame(frame.out(), options.out()))) return {};
  PROPBAG2 name{};
  name.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
  VARIANT value{};
  value.vt = VT_R4;
  value.fltVal = static_cast<float>(quality) / 100.0f;
  if (FAILED(options->Write(1, &name, &value)) || FAILED(frame->Initialize(options.get())) ||
      FAILED(frame->SetSize(static_cast<UINT>(p.width), static_cast<UINT>(p.height))))
    return {};
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  if (FAILED(frame->SetPixelFormat(&format)) || format != GUID_WICPixelFormat24bppBGR) return {};

  std::vector<BYTE> bgr(p.rgb.size());
  for (std::size_t i = 0; i + 2 < bgr.size(); i += 3) {
    bgr[i] = p.rgb[i + 2];
    bgr[i + 1] = p.rgb[i + 1];
    bgr[i + 2] = p.rgb[i];
  }
  const UINT stride = static_cast<UINT>(p.width) * 3;
  if (FAILED(frame->WritePixels(static_cast<UINT>(p.height), stride, static_cast<UINT>(bgr.size()),
                                bgr.data())) ||
      FAILED(frame->Commit()) || FAILED(encoder->Commit()))
    return {};

  ULARGE_INTEGER end{};
  if (FAILED(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_END, &end)) || end.QuadPart > 0x7fffffff ||
      FAILED(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr)))
    return {};
  std::string bytes(static_cast<std::size_t>(end.QuadPart), '\0');
  ULONG got = 0;
  if (FAILED(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got)) || got != bytes.size())
    return {};
  return bytes;
}

}  // namespace

std::vector<captureWindow> WinCaptureSources::windows() {
  std::vector<HWND> all;
  EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&all));
  const HWND own = ownWindow_ ? ownWindow_() : nullptr;
  const cloakQuery dwm;
  std::vector<captureWindow> kept;
  for (HWND h : all) {
    // An owned window that is not a popup is its own root owner, so its owner is asked as well.
    if (h == own || !IsWindowVisible(h) || GetAncestor(h, GA_ROOTOWNER) != h || GetWindow(h, GW_OWNER) ||
        (GetWindowLongPtrW(h, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) || dwm.cloaked(h))
      continue;
    captureWindow w;
    w.title = titleOf(h);
    if (w.title.empty()) continue;
    w.id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
    w.exe = exeOf(h);
    w.minimized = IsIconic(h) != 0;
    RECT r{};
    if (GetWindowRect(h, &r)) {
      w.width = r.right - r.left;
      w.height = r.bottom - r.top;
    }
    kept.push_back(std::move(w));
  }
  return kept;
}

std::vector<captureScreen> WinCaptureSources::screens() {
  std::vector<captureScreen> list;
  EnumDisplayMonitors(nullptr, nullptr, collectMonitor, reinterpret_cast<LPARAM>(&list));
  return list;
}

std::optional<rgbPicture> WinCaptureSources::pictureOfWindow(const captureWindow& w, int width, int height) {
  if (!sane(w.width, w.height, maxSourceSide) || !sane(width, height, maxPictureSide)) return std::nullopt;
  const HWND h = handleOf(w.id);
  // Printing sends the window a message and waits for it: a program that does not answer a null
  // message within a moment is left out instead.
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(h, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 200, &answer))
    return std::nullopt;
  const screenDC screen;
  if (!screen.get()) return std::nullopt;
  canvas full(screen.get(), w.width, w.height);
  if (!full.ok() || !PrintWindow(h, full.dc(), PW_RENDERFULLCONTENT)) return std::nullopt;
  return shrink(screen.get(), full.dc(), 0, 0, w.width, w.height, width, height);
}

std::optional<rgbPicture> WinCaptureSources::pictureOfScreen(const captureScreen& s, int width, int height) {
  if (!sane(s.width, s.height, maxSourceSide) || !sane(width, height, maxPictureSide)) return std::nullopt;
  const screenDC screen;
  if (!screen.get()) return std::nullopt;
  return shrink(screen.get(), screen.get(), s.left, s.top, s.width, s.height, width, height);
}

std::string WinCaptureSources::jpeg(const rgbPicture& p, int quality) {
  if (!sane(p.width, p.height, maxPictureSide) ||
      p.rgb.size() != static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 3)
    return {};
  const comScope com;
  if (!com.usable()) return {};
  return encodeJpeg(p, quality < 1 ? 1 : quality > 100 ? 100 : quality);
}

}  // namespace talvorn
