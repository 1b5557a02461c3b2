#include "capture/audio/appaudio_pulse.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace talvorn {
namespace {

constexpr pa_usec_t packetTime = 20000;  // µs
constexpr std::size_t packetBytes = pcmRate / 50 * pcmFrameBytes;
// A stream is mixed once this much waits, so that the server's uneven delivery does not leave gaps.
constexpr std::size_t primeBytes = 2 * packetBytes;
// What a stream may hold back at most; older sound is dropped.
constexpr std::size_t maxBuffered = pcmRate / 2 * pcmFrameBytes;

std::string pulseError(pa_context* c) {
  return std::string("PulseAudio: ") + pa_strerror(pa_context_errno(c));
}

// `root` and every process below it, read from /proc.
std::set<std::uint32_t> processTree(std::uint32_t root) {
  std::multimap<std::uint32_t, std::uint32_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses, the last ')' ends it.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    const unsigned long ppid = std::strtoul(line.c_str() + close + 4, nullptr, 10);
    children.emplace(static_cast<std::uint32_t>(ppid), static_cast<std::uint32_t>(std::stoul(name)));
  }
  std::set<std::uint32_t> tree{root};
  std::vector<std::uint32_t> todo{root};
  while (!todo.empty()) {
    const std::uint32_t p = todo.back();
    todo.pop_back();
    const auto [first, last] = children.equal_range(p);
    for (auto it = first; it != last; ++it)
      if (tree.insert(it->second).second) todo.push_back(it->second);
  }
  return tree;
}

}  // namespace

// One capture: its own connection and loop thread, a recording per playback stream of the tree, and
// the clock that mixes them into packets. Everything but construction and destruction runs on the
// loop's thread, under its lock.
class PulseAppAudio::capture final : public audioStream {
 public:
  capture(std::uint32_t pid, std::function<void()> completed) : pid_(pid), completed_(std::move(completed)) {}

  ~capture() override {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (timer_) pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
    for (auto& [index, s] : streams_) drop(s);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  result<> begin() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return fail("PulseAudio: no main loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "TALVORN");
    if (!context_) return fail("PulseAudio: no context");
    pa_context_set_state_callback(context_, onState, this);
    // Never starts a sound server of its own: the user's is the one that plays the program.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(pulseError(context_));
    if (pa_threaded_mainloop_start(loop_) < 0) return fail("PulseAudio: the main loop did not start");
    return {};
  }

  // The activation's failure, once it completed.
  std::optional<std::string> failure() {
    pa_threaded_mainloop_lock(loop_);
    auto f = failed_;
    pa_threaded_mainloop_unlock(loop_);
    return f;
  }

  // Packets flow from now on, one every 20 ms, silence included.
  void deliver(audioEvents events) {
    pa_threaded_mainloop_lock(loop_);
    events_ = std::move(events);
    started_ = pa_rtclock_now();
    sent_ = 0;
    for (auto& [index, s] : streams_) {
      s.fifo.clear();
      s.primed = false;
    }
    timer_ = pa_context_rttime_new(context_, started_ + packetTime, onTick, this);
    // A connection lost between the activation and now is reported like a later loss.
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) end(pulseError(context_));
    pa_threaded_mainloop_unlock(loop_);
  }

 private:
  struct recording {
    pa_stream* stream = nullptr;
    std::uint32_t sink = PA_INVALID_INDEX;
    std::string fifo;
    bool primed = false;
    bool dead = false;
  };
  // A sink input waiting for its sink's monitor to be looked up.
  struct lookup {
    capture* self;
    std::uint32_t sinkInput;
    std::uint32_t sink;
  };

  void complete(std::optional<std::string> failure) {
    if (completedSent_) return;
    completedSent_ = true;
    failed_ = std::move(failure);
    completed_();
  }

  void end(const std::string& why) {
    if (ended_ || !events_.ended) return;
    ended_ = true;
    events_.ended(why);
  }

  static void onState(pa_context* c, void* self) {
    auto* me = static_cast<capture*>(self);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        pa_context_set_subscribe_callback(c, onEvent, me);
        pa_operation_unref(pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
        pa_operation_unref(pa_context_get_sink_input_info_list(c, onListed, me));
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED: {
        const std::string why = pulseError(c);
        me->complete(why);
        me->end(why);
        break;
      }
      default:
        break;
    }
  }

  // The streams playing when the capture starts: once they are known, the activation is complete.
  static void onListed(pa_context* c, const pa_sink_input_info* info, int eol, void* self) {
    auto* me = static_cast<capture*>(self);
    if (eol < 0) return me->complete(pulseError(c));
    if (eol > 0) return me->complete(std::nullopt);
    me->consider(*info, processTree(me->pid_));
  }

  static void onOne(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
    auto* me = static_cast<capture*>(self);
    if (eol == 0 && info) me->consider(*info, processTree(me->pid_));
  }

  static void onEvent(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index, void* self) {
    auto* me = static_cast<capture*>(self);
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      if (auto it = me->streams_.find(index); it != me->streams_.end()) it->second.dead = true;
      return;
    }
    // A new stream, or one that changed (moved to another sink, for one).
    pa_operation_unref(pa_context_get_sink_input_info(c, index, onOne, me));
  }

  void consider(const pa_sink_input_info& info, const std::set<std::uint32_t>& tree) {
    const char* owner = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!owner) return;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(owner, &end, 10);
    if (end == owner || *end != '\0' || !tree.count(static_cast<std::uint32_t>(pid))) return;
    if (auto it = streams_.find(info.index); it != streams_.end()) {
      if (it->second.sink == info.sink && !it->second.dead) return;
      it->second.dead = true;  // it moved: recorded anew from its new sink once that one is known
    }
    lookups_.push_back({this, info.index, info.sink});
    pa_operation_unref(pa_context_get_sink_info_by_index(context_, info.sink, onSink, &lookups_.back()));
  }

  static void onSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* l = static_cast<lookup*>(data);
    capture* me = l->self;
    if (eol == 0 && info) me->record(l->sinkInput, l->sink, info->monitor_source_name);
    if (eol != 0) me->lookups_.remove_if([l](const lookup& x) { return &x == l; });
  }

  void record(std::uint32_t sinkInput, std::uint32_t sink, const char* monitor) {
    if (auto it = streams_.find(sinkInput); it != streams_.end()) {
      drop(it->second);
      streams_.erase(it);
    }
    static const pa_sample_spec format{PA_SAMPLE_S16LE, pcmRate, pcmChannels};
    pa_stream* s = pa_stream_new(context_, "TALVORN application audio", &format, nullptr);
    if (!s) return;
    // Only this one stream of everything the sink plays.
    pa_stream_set_monitor_stream(s, sinkInput);
    recording& r = streams_[sinkInput];
    r.stream = s;
    r.sink = sink;
    pa_stream_set_read_callback(s, onData, this);
    pa_stream_set_state_callback(s, onStreamState, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<std::uint32_t>(packetBytes / 2);
    if (pa_stream_connect_record(
            s, monitor, &attr,
            static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY)) < 0)
      r.dead = true;
  }

  static void onStreamState(pa_stream* s, void* self) {
    auto* me = static_cast<capture*>(self);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st != PA_STREAM_FAILED && st != PA_STREAM_TERMINATED) return;
    for (auto& [index, r] : me->streams_)
      if (r.stream == s) r.dead = true;
  }

  static void onData(pa_stream* s, std::size_t, void* self) {
    auto* me = static_cast<capture*>(self);
    recording* r = nullptr;
    for (auto& [index, x] : me->streams_)
      if (x.stream == s) r = &x;
    const void* data = nullptr;
    std::size_t n = 0;
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) == 0) {
      if (n == 0) break;
      // Before the page's session exists the sound is not kept.
      if (r && me->events_.packet) {
        if (data)
          r->fifo.append(static_cast<const char*>(data), n);
        else
          r->fifo.append(n, '\0');  // a hole in the stream is silence of its length
        if (r->fifo.size() > maxBuffered) r->fifo.erase(0, r->fifo.size() - maxBuffered);
      }
      pa_stream_drop(s);
    }
  }

  static void onTick(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
    auto* me = static_cast<capture*>(self);
    for (auto it = me->streams_.begin(); it != me->streams_.end();) {
      if (!it->second.dead) {
        ++it;
        continue;
      }
      me->drop(it->second);
      it = me->streams_.erase(it);
    }
    const pa_usec_t now = pa_rtclock_now();
    std::uint64_t due = (now - me->started_) / packetTime;
    // After a long stall (a suspended machine) the missed time is not made up in a burst.
    if (due > me->sent_ + 50) me->sent_ = due - 1;
    while (me->sent_ < due) {
      me->events_.packet(me->mix());
      ++me->sent_;
    }
    pa_context_rttime_restart(me->context_, e, me->started_ + (me->sent_ + 1) * packetTime);
    (void)api;
  }

  // One packet of every stream's sound added together; zeros where none played.
  std::string mix() {
    std::vector<std::int32_t> sum(packetBytes / 2, 0);
    for (auto& [index, r] : streams_) {
      if (!r.primed && r.fifo.size() >= primeBytes) r.primed = true;
      if (!r.primed) continue;
      const std::size_t n = std::min(r.fifo.size(), packetBytes) & ~std::size_t{1};
      for (std::size_t i = 0; i < n / 2; ++i) {
        const auto lo = static_cast<unsigned char>(r.fifo[2 * i]);
        const auto hi = static_cast<unsigned char>(r.fifo[2 * i + 1]);
        sum[i] += static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8));
      }
      r.fifo.erase(0, n);
      if (n < packetBytes) r.primed = false;  // it ran dry: wait for a margin again
    }
    std::string out(packetBytes, '\0');
    for (std::size_t i = 0; i < sum.size(); ++i) {
      const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(sum[i], -32768, 32767)));
      out[2 * i] = static_cast<char>(v & 0xff);
      out[2 * i + 1] = static_cast<char>(v >> 8);
    }
    return out;
  }

  void drop(recording& r) {
    if (!r.stream) return;
    pa_stream_set_read_callback(r.stream, nullptr, nullptr);
    pa_stream_set_state_callback(r.stream, nullptr, nullptr);
    pa_stream_disconnect(r.stream);
    pa_stream_unref(r.stream);
    r.stream = nullptr;
  }

  const std::uint32_t pid_;
  std::function<void()> completed_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool completedSent_ = false;
  std::optional<std::string> failed_;
  bool ended_ = false;
  audioEvents events_;
  std::map<std::uint32_t, recording> streams_;  // by sink input
  std::list<lookup> lookups_;
  pa_time_event* timer_ = nullptr;
  pa_usec_t started_ = 0;
  std::uint64_t sent_ = 0;
};

PulseAppAudio::PulseAppAudio() = default;

PulseAppAudio::~PulseAppAudio() = default;

result<AppAudioSource::operation> PulseAppAudio::activate(std::uint32_t pid,
                                                          std::function<void(operation)> completed) {
  const operation op = next_++;
  auto c = std::make_unique<capture>(pid, [completed = std::move(completed), op] { completed(op); });
  if (auto begun = c->begin(); !begun) return fail(begun.error());
  pending_.put(op, std::move(c));
  return op;
}

result<std::unique_ptr<audioStream>> PulseAppAudio::open(operation op, audioEvents events) {
  std::unique_ptr<capture> c = pending_.take(op);
  if (!c) return fail("PulseAudio: no such capture");
  if (auto f = c->failure()) return fail(*f);
  c->deliver(std::move(events));
  return std::unique_ptr<audioStream>(std::move(c));
}

void PulseAppAudio::release(operation op) {
  pending_.take(op);  // ending its loop thread takes a moment: outside the table's lock
}

}  // namespace talvorn
