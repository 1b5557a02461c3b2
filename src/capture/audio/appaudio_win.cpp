/*
 * Captures one process tree's sound through Windows process loopback, each capture on a thread of
 * its own. WinAppAudio::activate builds a capture whose thread starts the asynchronous activation
 * and reports back an operation handle. The capture then waits in pending_ until open or release
 * takes it out. open hands the audio events to the thread, which turns the activated object into
 * an IAudioClient, starts it and delivers packets until the capture is destroyed. The caller's
 * completion lives in a shared armedCompletion that the handler holds and the capture's destructor
 * clears, so a completion that arrives after that calls nothing.
 */
#include "capture/audio/appaudio_win.h"

#include <windows.h>
// The order matters: the audio headers build on what windows.h declares.
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objidl.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

namespace talvorn {
namespace {

// `format` must hold exactly one unsigned conversion such as %08x; anything past 127 characters is
// cut off.
std::string hex(const char* format, HRESULT hr) {
  char text[128];
  std::snprintf(text, sizeof text, format, static_cast<unsigned>(hr));
  return text;
}

// The process-loopback activation parameters: type 1 (process loopback), the process, mode 0 (the
// process and its whole tree of child processes).
struct loopbackParams {
  DWORD type;
  DWORD pid;
  DWORD mode;
};
// The system reads exactly these 12 bytes from the blob, so any padding or added field would
// change what it sees.
static_assert(sizeof(loopbackParams) == 12);

using activateFn = HRESULT(WINAPI*)(LPCWSTR, REFIID, PROPVARIANT*, IActivateAudioInterfaceCompletionHandler*,
                                    IActivateAudioInterfaceAsyncOperation**);

// Where a completion goes while its capture still waits for one; disarmed when the capture goes, so a
// completion that comes later reaches nothing that is gone.
struct armedCompletion {
  std::mutex mu;
  std::function<void(AppAudioSource::operation)> done;
};

// One per activation, counted by its references: the system keeps it until it has called it.
class completionHandler final : public IActivateAudioInterfaceCompletionHandler, public IAgileObject {
 public:
  explicit completionHandler(std::shared_ptr<armedCompletion> armed) : armed_(std::move(armed)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (!out) return E_POINTER;
    // IUnknown and the handler interface answer with the same pointer. IAgileObject marks the
    // handler as callable from any apartment, so the system may call it on a thread of its own.
    if (id == __uuidof(IUnknown) || id == __uuidof(IActivateAudioInterfaceCompletionHandler)) {
      *out = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
    } else if (id == __uuidof(IAgileObject)) {
      *out = static_cast<IAgileObject*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    // Each interface pointer handed out carries its own reference, as COM requires.
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    // The count starts at 1 for the creator. activate drops that reference right after passing the
    // handler to the system, so the system's last Release frees it.
    if (left == 0) delete this;
    return left;
  }
  // The operation itself names the activation it finishes.
  HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation* op) override {
    std::lock_guard lock(armed_->mu);
    // This runs under the same lock the capture's destructor takes. The completion therefore
    // either finishes before `done` is cleared or finds it empty. The operation's pointer value is
    // the same number activate reported, so the caller can match the two.
    if (armed_->done) armed_->done(reinterpret_cast<AppAudioSource::operation>(op));
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<armedCompletion> armed_;
};

}  // namespace

// The thread of one capture: it activates, waits to be opened or let go, then captures until it is
// stopped. COM objects never leave it.
class WinAppAudio::capture final : public audioStream {
 public:
  capture(std::uint32_t pid, std::function<void(operation)> completed, std::string lang)
      : pid_(pid), lang_(std::move(lang)), armed_(std::make_shared<armedCompletion>()) {
    armed_->done = std::move(completed);
  }

  // The completion is cleared first. Then the thread is woken wherever it waits, for open or in
  // deliver's loop, and joined, so its COM objects are released on that thread before the capture
  // is gone.
  ~capture() override {
    {
      std::lock_guard lock(armed_->mu);
      armed_->done = nullptr;
    }
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  result<operation> begin() {
    // This blocks until run reports a handle or a failure. On failure the thread ends by itself
    // and the destructor joins it.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return activated_.has_value(); });
    return *activated_;
  }

  result<> open(audioEvents events) {
    std::unique_lock lock(mu_);
    // events_ and openAsked_ are set together under the lock, so the thread never reads events_
    // before they are set. The call then waits for the client to start or fail.
    events_ = std::move(events);
    openAsked_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return opened_.has_value(); });
    return *opened_;
  }

 private:
  void run() {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IActivateAudioInterfaceAsyncOperation* op = activate();
    if (op) {
      // capture_ runs only when open came before a quit. On both paths the operation's reference
      // is dropped here, on this thread.
      if (waitForOpen()) capture_(op);
      op->Release();
    }
    // CoUninitialize is owed only when CoInitializeEx entered the apartment, which is S_OK or
    // S_FALSE.
    if (com == S_OK || com == S_FALSE) CoUninitialize();
  }

  void report(result<operation> r) {
    std::lock_guard lock(mu_);
    activated_ = std::move(r);
    cv_.notify_all();
  }
  void reportOpened(result<> r) {
    std::lock_guard lock(mu_);
    opened_ = std::move(r);
    cv_.notify_all();
  }

  IActivateAudioInterfaceAsyncOperation* activate() {
    // The function is looked up at run time. A library or export that is missing becomes a
    // message, not a program that fails to load.
    HMODULE lib = LoadLibraryW(L"Mmdevapi.dll");
    auto fn = lib ? reinterpret_cast<activateFn>(
                        reinterpret_cast<void*>(GetProcAddress(lib, "ActivateAudioInterfaceAsync")))
                  : nullptr;
    if (!fn) {
      report(fail(lang_ == "fa" ? "این ویندوز ضبط صدای برنامه را پشتیبانی نمیکند"
                                : "This Windows can't capture app audio"));
      return nullptr;
    }
    loopbackParams params{1, pid_, 0};
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_BLOB;
    value.blob.cbSize = sizeof params;
    value.blob.pBlobData = reinterpret_cast<BYTE*>(&params);
    // The handler starts with one reference. The system takes its own, so releasing ours right
    // away leaves the system as its owner.
    auto* handler = new completionHandler(armed_);
    IActivateAudioInterfaceAsyncOperation* op = nullptr;
    const HRESULT hr = fn(L"VAD\\Process_Loopback", __uuidof(IAudioClient), &value, handler, &op);
    handler->Release();
    // A success that returns no operation also counts as a failure; any operation that came is
    // released first.
    if (FAILED(hr) || !op) {
      if (op) op->Release();
      report(fail(hex(lang_ == "fa" ? "activate 0x%08x (ویندوز ۱۰ نسخه 2004 یا جدیدتر لازم است)"
                                    : "activate 0x%08x (Windows 10 2004 or newer needed)",
                      hr)));
      return nullptr;
    }
    // The pointer value becomes the caller's handle. The reference itself stays with this thread
    // until run releases it.
    report(reinterpret_cast<operation>(op));
    return op;
  }

  // True when asked to open, false when let go.
  bool waitForOpen() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return openAsked_ || quit_; });
    // A quit seen together with an open request still gives false.
    return openAsked_ && !quit_;
  }

  void capture_(IActivateAudioInterfaceAsyncOperation* op) {
    HRESULT activated = S_OK;
    IUnknown* unknown = nullptr;
    // hr is the call's own code and `activated` is the activation's. The message shows whichever
    // failed, or 0 when both succeeded but no object came.
    const HRESULT hr = op->GetActivateResult(&activated, &unknown);
    if (FAILED(hr) || FAILED(activated) || !unknown) {
      if (unknown) unknown->Release();
      return reportOpened(fail(hex("activate result 0x%08x", FAILED(hr)          ? hr
                                                             : FAILED(activated) ? activated
                                                                                 : 0)));
    }
    IAudioClient* client = nullptr;
    const HRESULT qi = unknown->QueryInterface(__uuidof(IAudioClient), reinterpret_cast<void**>(&client));
    unknown->Release();
    if (FAILED(qi) || !client) return reportOpened(fail(hex("QI IAudioClient 0x%08x", qi)));
    // 16-bit stereo at 48 kHz: nBlockAlign is 4 bytes a frame and nAvgBytesPerSec is 48000 × 4 =
    // 192000.
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = pcmChannels;
    format.nSamplesPerSec = pcmRate;
    format.nAvgBytesPerSec = pcmRate * pcmFrameBytes;
    format.nBlockAlign = pcmFrameBytes;
    format.wBitsPerSample = 16;
    // Loopback, event driven, converted by the system to the format, at its default quality.
    const DWORD flags = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                        AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    IAudioCaptureClient* packets = nullptr;
    HANDLE event = nullptr;
    bool started = false;
    // 2000000 is in 100-nanosecond units, which is a 200 ms buffer. The period is 0, as shared
    // mode requires.
    if (HRESULT init = client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 2000000, 0, &format, nullptr);
        FAILED(init)) {
      reportOpened(fail(hex("init 0x%08x", init)));
    } else if (HRESULT service =
                   client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&packets));
               FAILED(service) || !packets) {
      reportOpened(fail(hex("service 0x%08x", service)));
    } else if (!(event = CreateEventW(nullptr, FALSE, FALSE, nullptr))) {
      reportOpened(fail(std::system_category().message(static_cast<int>(GetLastError()))));
    } else if (HRESULT start = (client->SetEventHandle(event), client->Start()); FAILED(start)) {
      reportOpened(fail(hex("start 0x%08x", start)));
    } else {
      started = true;
      reportOpened({});
      deliver(packets, event);
    }
    // Only what was made is undone, in reverse order. client is released on every path past the
    // QueryInterface.
    if (started) client->Stop();
    if (event) CloseHandle(event);
    if (packets) packets->Release();
    client->Release();
  }

  // Until stopped: every packet, silence as zeros, into a fresh array of its exact size.
  void deliver(IAudioCaptureClient* packets, HANDLE event) {
    // quit_ is checked once a pass, so a stop takes effect after at most one 100 ms wait plus the
    // draining of ready packets.
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (quit_) return;
      }
      WaitForSingleObject(event, 100);
      UINT32 next = 0;
      // Each pass drains every packet ready now, and a size of 0 ends the pass. A failed call
      // reports through events_.ended and returns, and capture_ then stops and releases the
      // client.
      for (HRESULT hr = packets->GetNextPacketSize(&next);; hr = packets->GetNextPacketSize(&next)) {
        if (FAILED(hr)) return events_.ended(hex("packet 0x%08x", hr));
        if (next == 0) break;
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD bufferFlags = 0;
        if (HRESULT got = packets->GetBuffer(&data, &frames, &bufferFlags, nullptr, nullptr); FAILED(got))
          return events_.ended(hex("buffer 0x%08x", got));
        // The copy is frames × 4 bytes, so 480 frames become 1920 bytes. A packet flagged silent,
        // or one without data, stays all zeros so that time is kept.
        std::string pcm(static_cast<std::size_t>(frames) * pcmFrameBytes, '\0');
        if (!(bufferFlags & AUDCLNT_BUFFERFLAGS_SILENT) && data) std::memcpy(pcm.data(), data, pcm.size());
        // The buffer goes back before the packet is handed on, so the receiver's work never holds
        // the system's buffer.
        packets->ReleaseBuffer(frames);
        events_.packet(std::move(pcm));
      }
    }
  }

  const std::uint32_t pid_;
  const std::string lang_;
  std::shared_ptr<armedCompletion> armed_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<result<operation>> activated_;
  std::optional<result<>> opened_;
  bool openAsked_ = false;
  bool quit_ = false;
  audioEvents events_;
};

WinAppAudio::WinAppAudio(std::function<std::string()> lang) : lang_(std::move(lang)) {}

WinAppAudio::~WinAppAudio() = default;

result<AppAudioSource::operation> WinAppAudio::activate(std::uint32_t pid,
                                                        std::function<void(operation)> completed) {
  // lang_ is read once, so this capture's messages keep the language set at activation.
  auto c = std::make_unique<capture>(pid, std::move(completed), lang_());
  auto op = c->begin();
  // On failure the capture is dropped here, and its destructor joins the thread that has already
  // finished.
  if (!op) return op;
  pending_.put(*op, std::move(c));
  return op;
}

result<std::unique_ptr<audioStream>> WinAppAudio::open(operation op, audioEvents events) {
  // The capture is taken out first, so a second open or a release of the same handle finds
  // nothing.
  std::unique_ptr<capture> c = pending_.take(op);
  if (!c) return fail("no such capture");
  // On failure c is destroyed here, which stops and joins its thread.
  if (auto opened = c->open(std::move(events)); !opened) return fail(opened.error());
  return std::unique_ptr<audioStream>(std::move(c));
}

void WinAppAudio::release(operation op) {
  // The capture taken out is destroyed at once, outside the map's lock, which wakes its thread and
  // joins it.
  pending_.take(op);
}

}  // namespace talvorn
