/*
 * Turns the page's JSON request into a capture tool command line, runs the tool as a child process
 * until it writes output, and publishes that output as the "/gc" stream. decodeCaptureRequest and
 * captureSourceExists vet the request, gfxcaptureCommand or x11grabCommand build the input side,
 * and withOutput appends rate, encoder and raw H.264 output to standard output. gcStart makes sure
 * the tool is present, then tries each encoder in turn through attempt, which waits up to
 * firstOutputWait for four bytes of output. A streaming run stays in runs_ with a waiter thread
 * that marks it ended, so a later gcStart or the destructor kills, waits for and joins it. waitMu_
 * guards cancelled_ and the watcher's report; runsMu_ guards runs_.
 */
#include "capture/screen/encode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <thread>

#include "base/text.h"
#include "capture/answer.h"

namespace talvorn {

namespace {

using ordered = nlohmann::ordered_json;

// An integer field clamped to [lo, hi] (lo <= 0 < hi); `absent` when missing or null; nothing when it
// holds anything else.
std::optional<int> intField(const nlohmann::json& j, const char* key, int lo, int hi, int absent) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return absent;
  // A fraction such as 30.5, a text or a boolean is refused rather than truncated.
  if (!it->is_number_integer()) return std::nullopt;
  // A non-negative integer is never below lo, since lo <= 0, so only hi caps it; reading it as
  // int64 would wrap a value above the int64 range to a negative.
  if (it->is_number_unsigned())
    return static_cast<int>(
        std::min<std::uint64_t>(it->get<std::uint64_t>(), static_cast<std::uint64_t>(hi)));
  // With w's limits [0, 16384], -10 becomes 0 (no scaling) and 20000 becomes 16384.
  return static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), lo, hi));
}

bool allDigits(const std::string& s) {
  // Only ASCII digits: a sign, a space or an empty text fails.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string text(const std::string& lang, const std::string& en, const std::string& fa) {
  // Any language other than "fa" gets the English text.
  return lang == "fa" ? fa : en;
}

// The tail of the tool's error output kept for the answer.
constexpr std::size_t errTailBytes = 300;
// What is kept while the tool runs: enough that trimming trailing white space still leaves the tail.
constexpr std::size_t errKeepBytes = 64 * 1024;

}  // namespace

std::optional<gcReq> decodeCaptureRequest(const std::string& text) {
  // With exceptions off, unreadable JSON yields a discarded value, which is no object and is
  // refused below.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  gcReq r;
  if (auto it = j.find("window"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    r.window = it->get<std::string>();
  }
  // screen and fps accept any int here: screen is checked against the real screens later, and fps
  // is mapped below.
  constexpr int low = std::numeric_limits<int>::min(), big = std::numeric_limits<int>::max();
  const auto screen = intField(j, "screen", low, big, 0);  // checked against the screens there are
  const auto w = intField(j, "w", 0, maxCaptureSide, 0), h = intField(j, "h", 0, maxCaptureSide, 0);
  const auto fps = intField(j, "fps", low, big, 30);
  if (!screen || !w || !h || !fps) return std::nullopt;
  r.screen = *screen;
  r.w = *w;
  r.h = *h;
  // An fps of 0 or less becomes 30, and 500 becomes 240.
  r.fps = *fps <= 0 ? 30 : std::min(*fps, maxCaptureFPS);
  return r;
}

bool captureSourceExists(const gcReq& r, CaptureSources& sources) {
  // A negative index fails before the cast. A window request ignores screen altogether.
  if (r.window.empty()) return r.screen >= 0 && static_cast<std::size_t>(r.screen) < sources.screens().size();
  // Compared as written: "0123" is no id the list gave, and a tool may read it as octal.
  const auto windows = sources.windows();
  return std::any_of(windows.begin(), windows.end(),
                     [&](const captureWindow& w) { return std::to_string(w.id) == r.window; });
}

std::int64_t captureBitrate(const gcReq& r) {
  // 2560 × 1440 is 3,686,400 pixels, above 2,073,600, so 30000; exactly 1920 × 1080 gives 12000,
  // and so does w = h = 0, whatever the native size.
  return std::int64_t{r.w} * r.h > std::int64_t{1920} * 1080 ? 30000 : 12000;
}

std::vector<std::string> encArgs(const std::string& encoder, std::int64_t kbps, int fps) {
  // The keyframe interval is two seconds of frames: fps 30 gives "-g 60"; every encoder also gets
  // "-bf 0", so no B-frames.
  const std::string b = std::to_string(kbps) + "k", g = std::to_string(std::int64_t{2} * fps);
  if (encoder == "h264_nvenc")
    return {"-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ll", "-zerolatency", "1",
            "-rc",  "cbr",        "-b:v",    b,    "-g",    g,    "-bf",          "0"};
  if (encoder == "h264_amf")
    return {
        "-c:v", "h264_amf", "-usage", "ultralowlatency", "-quality", "speed", "-rc", "cbr", "-b:v", b, "-g",
        g,      "-bf",      "0"};
  // VA-API has no latency preset or tune; constant bitrate is its rate-control mode.
  if (encoder == "h264_vaapi")
    return {"-c:v", "h264_vaapi", "-rc_mode", "CBR", "-b:v", b, "-g", g, "-bf", "0"};
  if (encoder == "h264_qsv")
    return {"-c:v", "h264_qsv", "-preset", "veryfast", "-b:v", b, "-g", g, "-bf", "0"};
  // Any name not matched above falls through to libx264.
  return {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-b:v", b, "-g", g, "-bf", "0"};
}

namespace {

std::vector<std::string> withOutput(std::vector<std::string> args, const gcReq& r,
                                    const std::string& encoder) {
  args.insert(args.end(), {"-r", std::to_string(r.fps)});
  for (auto& a : encArgs(encoder, captureBitrate(r), r.fps)) args.push_back(std::move(a));
  // Access unit delimiters mark each frame in the raw Annex B stream written to standard output,
  // which run::read serves.
  args.insert(args.end(), {"-bsf:v", "h264_metadata=aud=insert", "-f", "h264", "pipe:1"});
  return args;
}

}  // namespace

std::vector<std::string> gfxcaptureCommand(const gcReq& r, const std::string& encoder) {
  // The window id goes in verbatim; gcStart lets only digits through.
  const std::string target =
      r.window.empty() ? "monitor_idx=" + std::to_string(r.screen) : "hwnd=" + r.window;
  std::string scale;
  if (r.w > 0 && r.h > 0)
    scale = ":width=" + std::to_string(r.w) + ":height=" + std::to_string(r.h) + ":resize_mode=scale_aspect";
  const std::string filter = "gfxcapture=" + target + ":max_framerate=" + std::to_string(r.fps) +
                             ":capture_cursor=1" + scale + ",hwdownload,format=bgra,format=nv12[v]";
  return withOutput({"-hide_banner", "-loglevel", "error", "-init_hw_device", "d3d11va=d3d",
                     "-filter_hw_device", "d3d", "-filter_complex", filter, "-map", "[v]"},
                    r, encoder);
}

std::vector<std::string> x11grabCommand(const gcReq& r, const std::string& encoder,
                                        const std::string& display, const captureScreen& screen) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error"};
  const bool vaapi = encoder == "h264_vaapi";
  // VA-API always uses the first render node.
  if (vaapi) args.insert(args.end(), {"-vaapi_device", "/dev/dri/renderD128"});
  args.insert(args.end(), {"-f", "x11grab", "-framerate", std::to_string(r.fps), "-draw_mouse", "1"});
  if (!r.window.empty()) {
    args.insert(args.end(), {"-window_id", r.window, "-i", display});
  } else {
    // Screen {left 1920, top 0, 1280 × 1024} on display ":0" gives "-video_size 1280x1024 -i
    // :0+1920,0".
    args.insert(args.end(),
                {"-video_size", std::to_string(screen.width) + "x" + std::to_string(screen.height), "-i",
                 display + "+" + std::to_string(screen.left) + "," + std::to_string(screen.top)});
  }
  // 4:2:0 pictures need even sides; scaling keeps the aspect within the wanted box.
  std::string filter = r.w > 0 && r.h > 0 ? "scale=w=" + std::to_string(r.w) + ":h=" + std::to_string(r.h) +
                                                ":force_original_aspect_ratio=decrease:force_divisible_by=2"
                                          : "scale=w=trunc(iw/2)*2:h=trunc(ih/2)*2";
  // VA-API encodes device frames, so the NV12 picture is uploaded.
  filter += vaapi ? ",format=nv12,hwupload" : ",format=nv12";
  args.insert(args.end(), {"-vf", filter});
  return withOutput(std::move(args), r, encoder);
}

// One started tool: its process, the reader of its error output and, once it streams, its waiter.
struct screenCapture::run {
  explicit run(std::unique_ptr<childProcess> p) : proc(std::move(p)) {
    // Draining standard error keeps the child from blocking on a full pipe; the loop ends when
    // readErr returns 0.
    errReader = std::thread([this] {
      char buf[4096];
      for (std::size_t n; (n = proc->readErr(buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu);
        errText.append(buf, n);
        // Trimming only past 128 KiB, back to the last 64 KiB, keeps erases rare.
        if (errText.size() > 2 * errKeepBytes) errText.erase(0, errText.size() - errKeepBytes);
      }
    });
  }
  ~run() { finish(); }

  // Kills the process unless it was waited for, waits for it and joins the threads.
  void finish() {
    // The waiter's wait returns once the process is killed; the error reader ends only after the
    // child's end of the pipe closes, so it is joined last.
    proc->kill();
    if (waiter.joinable()) waiter.join();
    proc->wait();
    if (errReader.joinable()) errReader.join();
  }

  // Reads until 4 bytes of output arrived or the output ended; the bytes stay to be served first.
  bool firstOutput() {
    char buf[4096];
    // One read may return more than four bytes; all of it is kept in head.
    while (head.size() < 4) {
      const std::size_t n = proc->readOut(buf, sizeof buf);
      // End of output before four bytes: the tool exited or was killed.
      if (n == 0) return false;
      head.append(buf, n);
    }
    return true;
  }

  std::size_t read(char* buf, std::size_t n) {
    // The bytes used to detect output are served first, so the stream starts at its first byte.
    if (headAt < head.size()) {
      const std::size_t k = std::min(n, head.size() - headAt);
      std::copy_n(head.data() + headAt, k, buf);
      headAt += k;
      return k;
    }
    return proc->readOut(buf, n);
  }

  std::string errTail() {
    std::lock_guard lock(mu);
    // The last errTailBytes of the trimmed error text, taken through tailUTF8.
    return std::string(tailUTF8(trimSpace(errText), errTailBytes));
  }

  std::unique_ptr<childProcess> proc;
  std::thread errReader, waiter;
  std::mutex mu;
  std::string errText;
  std::string head;
  std::size_t headAt = 0;  // only the one "/gc" reader moves it
  // Set by the waiter thread once the process has ended; reapFinished reads it.
  std::atomic<bool> ended{false};
};

screenCapture::screenCapture(captureDeps deps) : d_(std::move(deps)) {}

screenCapture::~screenCapture() {
  // Cancelling first makes a start under way fail its wait; each run left is then killed, waited
  // for and joined.
  cancel();
  gcStop();
  std::lock_guard lock(runsMu_);
  for (auto& r : runs_) r->finish();
  runs_.clear();
}

void screenCapture::gcStop() {
  d_.server.gcStop();
}

void screenCapture::cancel() {
  {
    std::lock_guard lock(waitMu_);
    cancelled_ = true;
  }
  // Wakes an attempt waiting for first output.
  waitCv_.notify_all();
}

void screenCapture::reapFinished() {
  std::lock_guard lock(runsMu_);
  runs_.remove_if([](const std::shared_ptr<run>& r) {
    // A run still streaming stays; an ended one's finish does not block on its process.
    if (!r->ended.load()) return false;
    r->finish();
    return true;
  });
}

std::string screenCapture::gcStart(const std::string& request) {
  const std::string lang = d_.lang();
  if (!d_.tool.gcEnsureFFmpeg()) {
    // -2 marks a failed download; the failure is answered once, then marked reported.
    if (d_.tool.progress() == -2) {
      const std::string why = d_.tool.failureText();
      d_.tool.failureReported();
      return errAnswer(text(lang, "Couldn't download the capture tool: ", "دانلود ابزار ضبط ناموفق بود: ") +
                       why);
    }
    // While the tool is missing the answer is the progress; a negative progress reads as 0.
    return ordered{{"download", std::max<std::int64_t>(d_.tool.progress(), 0)}, {"total", d_.tool.total()}}
        .dump();
  }
  {
    std::lock_guard lock(waitMu_);
    // Checked before any work.
    if (cancelled_) return errAnswer("cancelled");
  }
  const std::string failed = text(lang, "Capture didn't start: ", "ضبط شروع نشد: ");
  const auto decoded = decodeCaptureRequest(request);
  if (!decoded) return errAnswer(failed + text(lang, "the request is not valid", "درخواست معتبر نیست"));
  const gcReq& r = *decoded;
  // The id becomes part of the tool's command line: digits only.
  if (!r.window.empty() && !allDigits(r.window))
    return errAnswer(failed + text(lang, "the window id is not a number", "شناسهی پنجره عدد نیست"));
  // Refused before the running capture ends: a tool given no real source captures the whole screen
  // (x11grab's window 0 is the root window).
  if (!captureSourceExists(r, d_.sources)) {
    const std::string screen = std::to_string(r.screen);
    return errAnswer(
        failed + (r.window.empty()
                      ? text(lang, "there is no screen " + screen, "صفحهی نمایش " + screen + " وجود ندارد")
                      : text(lang, "there is no window " + r.window, "پنجرهی " + r.window + " وجود ندارد")));
  }
  if (auto served = d_.server.gcServe(); !served) return errAnswer(served.error());
  d_.server.gcStop();
  // Runs whose processes have ended are removed before a new one starts.
  reapFinished();

  std::string lastTail;
  // A streaming attempt answers at once; a start failure ends the loop; a silent one keeps its
  // error tail and the next encoder is tried.
  for (const auto& encoder : d_.encoders) {
    auto args = d_.command(r, encoder);
    if (!args) return errAnswer(failed + args.error());
    outcome o = attempt(*args, encoder);
    if (o.how == outcome::streaming) return o.text;
    if (o.how == outcome::notStarted) return errAnswer(o.text);
    lastTail = std::move(o.text);
  }
  // With no encoders the tail is empty and only the prefix is answered.
  return errAnswer(failed + lastTail);
}

screenCapture::outcome screenCapture::attempt(const std::vector<std::string>& args,
                                              const std::string& encoder) {
  auto started = d_.start(d_.tool.ffmpegPath(), args);
  if (!started) return {outcome::notStarted, started.error()};
  auto r = std::make_shared<run>(std::move(*started));

  // The watcher reports once; the wait ends at its report, the time limit or a cancel.
  bool reported = false, ok = false;
  // The watcher captures locals by reference; it is joined before they go out of scope.
  std::thread watcher([&] {
    const bool got = r->firstOutput();
    std::lock_guard lock(waitMu_);
    reported = true;
    ok = got;
    waitCv_.notify_all();
  });
  bool streaming;
  {
    std::unique_lock lock(waitMu_);
    // The wait ends at the watcher's report, at a cancel, or after firstOutputWait (8000 ms unless
    // set).
    waitCv_.wait_for(lock, d_.firstOutputWait, [&] { return reported || cancelled_; });
    // Output that arrives after a cancel still counts as failure.
    streaming = reported && ok && !cancelled_;
  }
  // Killing ends the output stream, so a watcher blocked in firstOutput returns and the join
  // cannot hang.
  if (!streaming) r->proc->kill();  // ends a watcher still reading
  watcher.join();

  if (!streaming) {
    r->finish();
    // Silent covers a timeout, a cancel and an exit without output.
    return {outcome::silent, r->errTail()};
  }
  auto token = newToken();
  if (!token) {
    r->finish();
    // A token failure stops the encoder loop: it is answered as notStarted.
    return {outcome::notStarted, token.error()};
  }
  auto session = std::make_shared<gcSession>(
      *token, [r](char* buf, std::size_t n) { return r->read(buf, n); }, [r] { r->proc->kill(); });
  // A raw pointer: holding the run here could drop its last reference on this thread, whose ~run
  // would then join itself.
  r->waiter = std::thread([r = r.get()] {
    r->proc->wait();
    r->ended.store(true);
  });
  {
    std::lock_guard lock(runsMu_);
    // Listed before publishing, so reapFinished and the destructor can always find it.
    runs_.push_back(r);
  }
  d_.server.publish(std::move(session));
  return {outcome::streaming, ordered{{"enc", encoder}, {"url", d_.server.address("/gc", *token)}}.dump()};
}

}  // namespace talvorn
