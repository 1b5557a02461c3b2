// The windows and screens on offer under Wine on a private X server: which of the test's own windows
// are listed and in what order, their pictures, a window whose thread does not answer, the screen and
// the JPEG encoder.
#include <windows.h>

#include <gtest/gtest.h>
#include <objbase.h>
#include <wincodec.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/utf16_win32.h"
#include "capture/screen/sources.h"
#include "capture/screen/sources_win.h"

namespace talvorn {
namespace {

using namespace std::chrono_literals;

constexpr COLORREF painted = RGB(200, 40, 90);

void paint(HWND h, HDC dc) {
  RECT r;
  GetClientRect(h, &r);
  HBRUSH brush = CreateSolidBrush(painted);
  FillRect(dc, &r, brush);
  DeleteObject(brush);
}

// Paints for the screen and for printing: Wine's PrintWindow asks the window to print itself
// (WM_PRINT, then WM_PRINTCLIENT for the client area) and copies nothing from the screen.
LRESULT CALLBACK paintProcedure(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_PAINT) {
    PAINTSTRUCT ps;
    paint(h, BeginPaint(h, &ps));
    EndPaint(h, &ps);
    return 0;
  }
  if (m == WM_PRINTCLIENT) {
    paint(h, reinterpret_cast<HDC>(wp));
    return 0;
  }
  return DefWindowProcW(h, m, wp, lp);
}

HWND makeWindow(const std::wstring& title, DWORD exStyle = 0, HWND owner = nullptr,
                DWORD style = WS_OVERLAPPEDWINDOW) {
  static const bool registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = paintProcedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"talvorn-capture-test";
    return RegisterClassW(&wc) != 0;
  }();
  EXPECT_TRUE(registered);
  return CreateWindowExW(exStyle, L"talvorn-capture-test", title.c_str(), style, 100, 100, 400, 300, owner,
                         nullptr, GetModuleHandleW(nullptr), nullptr);
}

void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

std::uint64_t idOf(HWND h) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
}

// Red, green and blue of the picture's middle pixel.
std::vector<int> middle(const rgbPicture& p) {
  const std::size_t at = (static_cast<std::size_t>(p.height / 2) * p.width + p.width / 2) * 3;
  return {p.rgb[at], p.rgb[at + 1], p.rgb[at + 2]};
}

void expectNear(const std::vector<int>& got, COLORREF want, int tolerance = 6) {
  const int w[] = {GetRValue(want), GetGValue(want), GetBValue(want)};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], w[i], tolerance) << "channel " << i;
}

// The windows a test made stay until the program ends: under Wine without a window manager every
// DestroyWindow of a shown window waits 2 s for the manager's answer. A listing is therefore cut down
// to the windows of the running test.
class CaptureSourcesTest : public ::testing::Test {
 protected:
  HWND shown(HWND h, int how = SW_SHOWNOACTIVATE) {
    made_.push_back(h);
    ShowWindow(h, how);
    UpdateWindow(h);
    return h;
  }
  std::vector<captureWindow> ours(const std::vector<captureWindow>& all) const {
    std::vector<captureWindow> mine;
    for (const auto& w : all)
      for (HWND h : made_)
        if (w.id == idOf(h)) mine.push_back(w);
    return mine;
  }

  std::vector<HWND> made_;
};

TEST_F(CaptureSourcesTest, ListsOnlyTheWindowsWorthOfferingTopFirst) {
  HWND own = shown(makeWindow(L"the program's own window"));
  HWND paintedWindow = shown(makeWindow(L"Painted \u00fc \U0001F3AE"));
  HWND minimised = shown(makeWindow(L"minimised"), SW_SHOWMINNOACTIVE);
  // 510 units and then a pair of surrogates, which the 511-unit limit cuts after its first half.
  HWND longTitle = shown(makeWindow(std::wstring(510, L'a') + L"\U0001F3AE"));
  shown(makeWindow(L"a tool window", WS_EX_TOOLWINDOW));
  shown(makeWindow(L"an owned window", 0, own));
  shown(makeWindow(L"an owned popup", 0, own, WS_POPUP | WS_CAPTION));
  shown(makeWindow(L""));
  made_.push_back(makeWindow(L"never shown"));
  // Top of the order first: painted, long title, minimised.
  for (HWND h : {minimised, longTitle, paintedWindow})
    SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  pump();

  WinCaptureSources sources([own] { return own; });
  const auto listed = ours(sources.windows());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, idOf(paintedWindow));
  EXPECT_EQ(listed[0].title, "Painted \xc3\xbc \xf0\x9f\x8e\xae");
  EXPECT_EQ(listed[1].id, idOf(longTitle));
  EXPECT_EQ(listed[1].title, std::string(510, 'a'));
  EXPECT_EQ(listed[2].id, idOf(minimised));
  EXPECT_EQ(listed[2].title, "minimised");
  for (const auto& w : listed) {
    EXPECT_EQ(w.exe, "capture_win_tests.exe");
    EXPECT_EQ(w.minimized, w.id == idOf(minimised)) << w.title;
  }
  EXPECT_EQ(listed[0].width, 400);
  EXPECT_EQ(listed[0].height, 300);
}

TEST_F(CaptureSourcesTest, AWindowIsPicturedWithItsOwnPainting) {
  HWND h = shown(makeWindow(L"Painted"));
  pump();
  WinCaptureSources sources(nullptr);
  const auto listed = ours(sources.windows());
  ASSERT_EQ(listed.size(), 1u);
  const auto picture = sources.pictureOfWindow(listed[0], 160, 120);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 160);
  EXPECT_EQ(picture->height, 120);
  ASSERT_EQ(picture->rgb.size(), 160u * 120u * 3u);
  expectNear(middle(*picture), painted);
  DestroyWindow(h);
  EXPECT_FALSE(sources.pictureOfWindow(listed[0], 160, 120)) << "a window gone meanwhile";
}

// A window whose thread is stuck: the listing must neither wait for it to read its title nor to
// picture it.
TEST_F(CaptureSourcesTest, AWindowThatDoesNotAnswerIsListedWithoutAPicture) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::promise<HWND> made;
  std::thread stuck([&] {
    HWND h = makeWindow(L"stuck");
    ShowWindow(h, SW_SHOWNOACTIVATE);
    pump();
    made.set_value(h);
    WaitForSingleObject(release, INFINITE);  // answers nothing until released
    pump();
    DestroyWindow(h);
  });
  const HWND h = made.get_future().get();
  made_.push_back(h);

  WinCaptureSources sources(nullptr);
  auto attempt = std::async(std::launch::async, [&] {
    const auto listed = ours(sources.windows());
    const bool pictured = listed.size() == 1 && sources.pictureOfWindow(listed[0], 160, 120).has_value();
    return std::make_pair(listed, pictured);
  });
  const bool done = attempt.wait_for(20s) == std::future_status::ready;
  SetEvent(release);  // lets a listing that did wait finish, so the test ends either way
  stuck.join();
  CloseHandle(release);
  ASSERT_TRUE(done) << "the listing waited for a window that does not answer";
  const auto [listed, pictured] = attempt.get();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, idOf(h));
  EXPECT_EQ(listed[0].title, "stuck");
  EXPECT_FALSE(pictured);
}

TEST_F(CaptureSourcesTest, TheScreenIsListedAndPictured) {
  WinCaptureSources sources(nullptr);
  const auto screens = sources.screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].left, 0);
  EXPECT_EQ(screens[0].top, 0);
  EXPECT_EQ(screens[0].width, 1920);
  EXPECT_EQ(screens[0].height, 1080);

  // A painted window over a part of the screen: the picture of that part shows its colour.
  HWND h = shown(makeWindow(L"Painted"));
  pump();
  RECT client;
  GetClientRect(h, &client);
  POINT origin{0, 0};
  ClientToScreen(h, &origin);
  const captureScreen part{origin.x, origin.y, client.right, client.bottom};
  const auto picture = sources.pictureOfScreen(part, 64, 48);
  ASSERT_TRUE(picture);
  expectNear(middle(*picture), painted);
}

bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The JPEG decoded again with WIC: the colours come back where they were.
std::vector<int> decodeMiddle(const std::string& jpeg, int& width, int& height) {
  std::vector<int> rgb;
  IWICImagingFactory* factory = nullptr;
  IStream* stream = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICFormatConverter* converter = nullptr;
  UINT w = 0, h = 0;
  if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_IWICImagingFactory, reinterpret_cast<void**>(&factory))) &&
      SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)) &&
      SUCCEEDED(stream->Write(jpeg.data(), static_cast<ULONG>(jpeg.size()), nullptr)) &&
      SUCCEEDED(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr)) &&
      SUCCEEDED(
          factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) &&
      SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(frame->GetSize(&w, &h)) &&
      SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
      SUCCEEDED(converter->Initialize(frame, GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone, nullptr, 0,
                                      WICBitmapPaletteTypeCustom))) {
    BYTE px[3];
    WICRect one{static_cast<INT>(w / 2), static_cast<INT>(h / 2), 1, 1};
    if (SUCCEEDED(converter->CopyPixels(&one, 3, 3, px))) rgb = {px[2], px[1], px[0]};
  }
  for (IUnknown* p : std::initializer_list<IUnknown*>{converter, frame, decoder, stream, factory})
    if (p) p->Release();
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return rgb;
}

TEST(CaptureJpeg, EncodesThePictureAtTheGivenQuality) {
  // Noise around a solid middle: quality shows in the size, the middle shows the colour order.
  rgbPicture p{96, 64, std::vector<std::uint8_t>(96 * 64 * 3)};
  std::srand(7);
  for (auto& b : p.rgb) b = static_cast<std::uint8_t>(std::rand());
  for (int y = 16; y < 48; ++y)
    for (int x = 32; x < 64; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * 96 + x) * 3;
      p.rgb[at] = 200, p.rgb[at + 1] = 40, p.rgb[at + 2] = 90;
    }
  WinCaptureSources sources(nullptr);
  const std::string good = sources.jpeg(p, 90);
  const std::string poor = sources.jpeg(p, 10);
  ASSERT_GE(good.size(), 4u);
  EXPECT_EQ(good.substr(0, 2), "\xff\xd8");
  EXPECT_EQ(good.substr(good.size() - 2), "\xff\xd9");
  // Wine's encoder takes the quality option and ignores it: every quality gives the same bytes.
  if (!underWine()) {
    EXPECT_LT(poor.size() * 2, good.size());
  }

  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  int w = 0, h = 0;
  const auto got = decodeMiddle(good, w, h);
  CoUninitialize();
  EXPECT_EQ(w, 96);
  EXPECT_EQ(h, 64);
  ASSERT_EQ(got.size(), 3u);
  expectNear(got, painted, 12);
}

TEST(CaptureJpeg, APictureWhoseSizeDoesNotMatchItsBytesGivesNothing) {
  WinCaptureSources sources(nullptr);
  EXPECT_EQ(sources.jpeg(rgbPicture{8, 8, std::vector<std::uint8_t>(8 * 7 * 3)}, 70), "");
  EXPECT_EQ(sources.jpeg(rgbPicture{0, 8, {}}, 70), "");
}

// The whole listing over these sources: a painted window of ours and the screen, with JPEG pictures
// that decode to what was painted.
TEST_F(CaptureSourcesTest, TheListingCarriesPicturesOfWhatIsShown) {
  HWND h = shown(makeWindow(L"Listed with a picture"));
  pump();
  WinCaptureSources sources(nullptr);
  captureList list(sources);
  const auto answer = nlohmann::json::parse(list.gcList());

  const auto& windows = answer.at("windows");
  const auto it = std::find_if(windows.begin(), windows.end(), [&](const nlohmann::json& w) {
    return w.at("id") == std::to_string(idOf(h));
  });
  ASSERT_NE(it, windows.end()) << answer;
  EXPECT_EQ(it->at("title"), "Listed with a picture");
  EXPECT_EQ(it->at("exe"), "capture_win_tests.exe");
  EXPECT_EQ(it->at("min"), false);
  const std::string prefix = "data:image/jpeg;base64,";
  const std::string thumb = it->at("thumb");
  ASSERT_EQ(thumb.rfind(prefix, 0), 0u) << thumb.substr(0, 40);
  const auto jpeg = base64Decode(thumb.substr(prefix.size()));
  ASSERT_TRUE(jpeg);
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  int w = 0, hgt = 0;
  const auto got = decodeMiddle(*jpeg, w, hgt);
  CoUninitialize();
  EXPECT_EQ(w, 240);  // 400 × 300 fitted into 320 × 180
  EXPECT_EQ(hgt, 180);
  ASSERT_EQ(got.size(), 3u);
  expectNear(got, painted, 12);

  const auto& screens = answer.at("screens");
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].at("idx"), 0);
  EXPECT_EQ(screens[0].at("w"), 1920);
  EXPECT_EQ(screens[0].at("h"), 1080);
  EXPECT_EQ(screens[0].at("thumb").get<std::string>().rfind(prefix, 0), 0u);
}

}  // namespace
}  // namespace talvorn
