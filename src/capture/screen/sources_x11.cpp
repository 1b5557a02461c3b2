/*
 * Lists an X11 desktop's windows and monitors, reads their pixels and encodes JPEGs, all over the
 * one Display connection the constructor opens. The public calls that touch the connection take
 * mu_ first. Windows come from the window manager's stacking list, filtered as a task bar would
 * filter them. Screens come from RandR monitors, with the default screen as the fallback. Pictures
 * are read with XGetImage under an error scope, box-averaged down by scaled, and encoded by
 * libjpeg into memory. libjpeg's errors are turned into a longjmp.
 */
#include "capture/screen/sources_x11.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <jpeglib.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "base/xerrors_linux.h"
#include "base/xprops_linux.h"

namespace talvorn {

namespace {

// Window-manager properties are read as longs, so an atom is compared in that form.
bool has(const std::vector<long>& v, Atom a) {
  return std::find(v.begin(), v.end(), static_cast<long>(a)) != v.end();
}

// The file name of the process's program image; empty when it cannot be read (another user's process).
std::string exeName(long pid) {
  // No /proc entry is looked up for a pid of zero or below.
  if (pid <= 0) return {};
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : validUTF8(target.filename().string());
}

// Counts the mask's trailing zero bits so a channel can be shifted down to bit 0: 0xff00 gives 8,
// and a zero mask gives 0.
int shiftOf(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// Scales the image down by averaging the source pixels each target pixel covers.
rgbPicture scaled(XImage* img, int width, int height) {
  const int sw = img->width, sh = img->height;
  const int rs = shiftOf(img->red_mask), gs = shiftOf(img->green_mask), bs = shiftOf(img->blue_mask);
  // In this layout each pixel is four bytes with blue, green and red at bytes 0, 1 and 2, so the
  // bytes are read directly instead of through XGetPixel.
  const bool fast = img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
                    img->blue_mask == 0xff && img->byte_order == LSBFirst;
  rgbPicture p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  for (int ty = 0; ty < height; ++ty) {
    // Target row ty covers source rows [y0, y1): sh = 1080 and height = 180 give rows 6·ty to 6·ty
    // + 5. The 64-bit product keeps ty·sh from overflowing.
    const int y0 = static_cast<int>(std::int64_t{ty} * sh / height);
    // When enlarging, a target row would cover no source row, so y1 is raised to at least y0 + 1.
    // This also keeps n from being zero.
    const int y1 = std::max(y0 + 1, static_cast<int>(std::int64_t{ty + 1} * sh / height));
    for (int tx = 0; tx < width; ++tx) {
      const int x0 = static_cast<int>(std::int64_t{tx} * sw / width);
      const int x1 = std::max(x0 + 1, static_cast<int>(std::int64_t{tx + 1} * sw / width));
      std::uint64_t r = 0, g = 0, b = 0;
      for (int y = y0; y < y1; ++y) {
        const auto* row =
            reinterpret_cast<const std::uint8_t*>(img->data) + std::size_t(y) * img->bytes_per_line;
        for (int x = x0; x < x1; ++x) {
          if (fast) {
            b += row[x * 4];
            g += row[x * 4 + 1];
            r += row[x * 4 + 2];
          } else {
            const unsigned long px = XGetPixel(img, x, y);
            // Each channel is masked, shifted to bit 0 and cut to 8 bits before it is summed.
            r += (px & img->red_mask) >> rs & 0xff;
            g += (px & img->green_mask) >> gs & 0xff;
            b += (px & img->blue_mask) >> bs & 0xff;
          }
        }
      }
      // The number of source pixels in the box, at least 1 by the max() above, so the division is
      // the average.
      const std::uint64_t n = std::uint64_t(y1 - y0) * (x1 - x0);
      auto* out = &p.rgb[(std::size_t(ty) * width + tx) * 3];
      out[0] = static_cast<std::uint8_t>(r / n);
      out[1] = static_cast<std::uint8_t>(g / n);
      out[2] = static_cast<std::uint8_t>(b / n);
    }
  }
  return p;
}

// The error manager comes first, so error_exit can cast info->err back to the whole struct and
// reach the jump buffer.
struct jpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

}  // namespace

X11CaptureSources::X11CaptureSources(const char* display, std::uint64_t ownPid)
    : d_(XOpenDisplay(display)), ownPid_(ownPid) {}

X11CaptureSources::~X11CaptureSources() {
  if (d_) XCloseDisplay(d_);
}

std::vector<captureWindow> X11CaptureSources::windows() {
  std::lock_guard lock(mu_);
  std::vector<captureWindow> out;
  if (!d_) return out;
  const Window root = DefaultRootWindow(d_);
  const auto list = xProperty<long>(d_, root, xAtom(d_, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW, 1 << 16);
  const auto desk = xProperty<long>(d_, root, xAtom(d_, "_NET_CURRENT_DESKTOP"), XA_CARDINAL, 1);
  const Atom state = xAtom(d_, "_NET_WM_STATE"), hidden = xAtom(d_, "_NET_WM_STATE_HIDDEN"),
             skip = xAtom(d_, "_NET_WM_STATE_SKIP_TASKBAR"), type = xAtom(d_, "_NET_WM_WINDOW_TYPE"),
             normal = xAtom(d_, "_NET_WM_WINDOW_TYPE_NORMAL");
  // Bottom to top in the property; the list starts at the top.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const Window w = static_cast<Window>(*it);
    // One scope per window, so an error while reading one window skips only that window.
    xErrorScope errors(d_);
    captureWindow c;
    c.id = w;
    c.title = xWindowTitle(d_, w);
    const auto pid = xProperty<long>(d_, w, xAtom(d_, "_NET_WM_PID"), XA_CARDINAL, 1);
    const auto states = xProperty<long>(d_, w, state, XA_ATOM, 64);
    const auto types = xProperty<long>(d_, w, type, XA_ATOM, 16);
    const auto onDesk = xProperty<long>(d_, w, xAtom(d_, "_NET_WM_DESKTOP"), XA_CARDINAL, 1);
    Window owner = None;
    const bool transient = XGetTransientForHint(d_, w, &owner) && owner != None;
    XWindowAttributes a{};
    const bool alive = XGetWindowAttributes(d_, w, &a);
    if (errors.failed() || !alive) continue;  // it went away while we read it
    // What a task bar would show: titled, not owned by another window, not a panel or a tool, on this
    // desktop (or all), not our own.
    if (c.title.empty() || transient || has(states, skip)) continue;
    if (!types.empty() && !has(types, normal)) continue;
    // A window is skipped only when both desktop numbers are known and differ. 0xFFFFFFFF is the
    // standard value for a window shown on every desktop.
    if (!desk.empty() && !onDesk.empty() && onDesk[0] != desk[0] && onDesk[0] != 0xFFFFFFFFL) continue;
    // Windows of this program's own process are never offered.
    if (!pid.empty() && static_cast<std::uint64_t>(pid[0]) == ownPid_) continue;
    c.exe = pid.empty() ? std::string() : exeName(pid[0]);
    // A window the manager marks hidden, or one that is not viewable because it or an ancestor is
    // unmapped, counts as minimized.
    c.minimized = has(states, hidden) || a.map_state != IsViewable;
    c.width = a.width;
    c.height = a.height;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<captureScreen> X11CaptureSources::screens() {
  std::lock_guard lock(mu_);
  std::vector<captureScreen> out;
  if (!d_) return out;
  int n = 0;
  // True asks for active monitors only. No monitors, or a null answer, falls back to the whole
  // default screen below.
  if (XRRMonitorInfo* m = XRRGetMonitors(d_, DefaultRootWindow(d_), True, &n)) {
    for (int i = 0; i < n; ++i) out.push_back({m[i].x, m[i].y, m[i].width, m[i].height});
    XRRFreeMonitors(m);
  }
  if (out.empty()) {
    const int s = DefaultScreen(d_);
    out.push_back({0, 0, DisplayWidth(d_, s), DisplayHeight(d_, s)});
  }
  return out;
}

std::optional<rgbPicture> X11CaptureSources::picture(Window w, int x, int y, int srcW, int srcH, int width,
                                                     int height) {
  std::lock_guard lock(mu_);
  // Sizes are checked here because pictureOfWindow and pictureOfScreen pass the source's size
  // through unchecked.
  if (!d_ || srcW <= 0 || srcH <= 0 || width <= 0 || height <= 0) return std::nullopt;
  xErrorScope errors(d_);
  XImage* img =
      XGetImage(d_, w, x, y, static_cast<unsigned>(srcW), static_cast<unsigned>(srcH), AllPlanes, ZPixmap);
  // The error state is read before img is tested. An image that came back together with an error
  // is still destroyed but never scaled.
  const bool failed = errors.failed();
  if (!img) return std::nullopt;
  std::optional<rgbPicture> p;
  if (!failed) p = scaled(img, width, height);
  XDestroyImage(img);
  return p;
}

std::optional<rgbPicture> X11CaptureSources::pictureOfWindow(const captureWindow& w, int width, int height) {
  return picture(static_cast<Window>(w.id), 0, 0, w.width, w.height, width, height);
}

std::optional<rgbPicture> X11CaptureSources::pictureOfScreen(const captureScreen& s, int width, int height) {
  if (!d_) return std::nullopt;
  return picture(DefaultRootWindow(d_), s.left, s.top, s.width, s.height, width, height);
}

std::string X11CaptureSources::jpeg(const rgbPicture& p, int quality) {
  // A buffer that does not hold exactly width·height RGB triples is refused before libjpeg can
  // read past it.
  if (p.width <= 0 || p.height <= 0 || p.rgb.size() != std::size_t(p.width) * p.height * 3) return {};
  jpeg_compress_struct c{};
  jpegErrors err{};
  c.err = jpeg_std_error(&err.mgr);
  // libjpeg's standard error_exit ends the process, so it is replaced by a jump back to the setjmp
  // below. A lambda without captures converts to the plain function pointer libjpeg wants.
  err.mgr.error_exit = [](j_common_ptr info) {
    std::longjmp(reinterpret_cast<jpegErrors*>(info->err)->jump, 1);
  };
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  std::string out;
  // setjmp returns 1 when an error jumps back, which skips straight to the cleanup with out still
  // empty, so the caller gets an empty string.
  if (setjmp(err.jump) == 0) {
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(p.width);
    c.image_height = static_cast<JDIMENSION>(p.height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    // TRUE keeps the quantization tables to baseline values.
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      // Rows are width·3 bytes apart. libjpeg takes non-const rows but only reads them.
      JSAMPROW row = const_cast<JSAMPROW>(&p.rgb[std::size_t(c.next_scanline) * p.width * 3]);
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    out.assign(reinterpret_cast<char*>(mem), size);
  }
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

}  // namespace talvorn
