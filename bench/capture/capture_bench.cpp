// Screen capture's own costs, each beside a reference measured in the same run:
// - the "/gc" relay: a stand-in encoder that writes as fast as it can, read by a loopback client,
//   against the same bytes written straight into a loopback socket;
// - the relay's added latency per chunk (median, p99): a chunk written into a pipe to the time the
//   client has it, against the pipe alone;
// - start to first bytes: gcStart with the real capture tool on a private X server, against running
//   the same command directly;
// - gcList with 10 and 40 windows of another program on that server.
// Usage: bench_capture [RUNS]   (default 7)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "capture/screen/capture_linux.h"
#include "capture/screen/process_linux.h"
#include "capture/screen/sources.h"
#include "harness.h"
// After the test harness: Xlib's macros would break its headers.
#include "capture/screen/sources_x11.h"

namespace talvorn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
double pick(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

int connectTo(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Reads a "/gc" answer: the head, then `body` bytes (or to the end); calls `got` with each piece.
std::size_t readAnswer(int s, int port, const std::string& token, std::size_t body,
                       const std::function<void(const char*, std::size_t)>& got = nullptr) {
  const std::string rq =
      "GET /gc?k=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (write(s, rq.data(), rq.size()) != static_cast<ssize_t>(rq.size())) return 0;
  std::vector<char> buf(1 << 20);
  std::string head;
  std::size_t n = 0;
  for (ssize_t k; n < body && (k = read(s, buf.data(), buf.size())) > 0;) {
    std::size_t at = 0;
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(buf.data(), static_cast<std::size_t>(k));
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      at = static_cast<std::size_t>(k) - (head.size() - end - 4);
    }
    if (got) got(buf.data() + at, static_cast<std::size_t>(k) - at);
    n += static_cast<std::size_t>(k) - at;
  }
  return n;
}

void relayThroughput() {
  constexpr std::size_t total = std::size_t{4} << 30;
  captureServer server;
  if (!server.gcServe()) return;
  const std::string token = *newToken();
  server.publish(std::make_shared<gcSession>(
      token, [](char* b, std::size_t n) { return std::fill_n(b, n, 'x'), n; }, nullptr));
  int s = connectTo(server.port());
  auto t0 = Clock::now();
  const std::size_t got = readAnswer(s, server.port(), token, total);
  const double relayed =
      static_cast<double>(got) / 1e9 / std::chrono::duration<double>(Clock::now() - t0).count();
  close(s);
  server.gcStop();

  // Reference: the same bytes written straight into a loopback connection.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 1);
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread writer([l] {
    int c = accept(l, nullptr, nullptr);
    std::vector<char> buf(1 << 20, 'x');
    for (std::size_t sent = 0; sent < total;) {
      const ssize_t k = write(c, buf.data(), buf.size());
      if (k <= 0) break;
      sent += static_cast<std::size_t>(k);
    }
    close(c);
  });
  int c = connectTo(ntohs(a.sin_port));
  std::vector<char> buf(1 << 20);
  std::size_t plain = 0;
  t0 = Clock::now();
  for (ssize_t k; (k = read(c, buf.data(), buf.size())) > 0;) plain += static_cast<std::size_t>(k);
  const double direct =
      static_cast<double>(plain) / 1e9 / std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  close(c);
  close(l);
  std::printf("relay throughput: %.2f GB/s; a plain loopback socket: %.2f GB/s (ratio %.2f)\n", relayed,
              direct, relayed / direct);
}

void relayLatency() {
  constexpr int chunks = 2000;
  int p[2];
  if (pipe(p) != 0) return;
  captureServer server;
  if (!server.gcServe()) return;
  const std::string token = *newToken();
  const int in = p[0];
  server.publish(std::make_shared<gcSession>(
      token,
      [in](char* b, std::size_t n) { return static_cast<std::size_t>(std::max<ssize_t>(0, read(in, b, n))); },
      nullptr));
  std::vector<Clock::time_point> sent(chunks);
  std::vector<double> delays;
  std::size_t seen = 0;
  // The answer comes in HTTP chunks: the client takes them apart, as the page's fetch does.
  std::thread client([&] {
    httplib::Client cli("127.0.0.1", server.port());
    cli.Get("/gc?k=" + token, [&](const char*, std::size_t n) {
      const std::size_t before = seen / 4096;
      seen += n;
      for (std::size_t i = before; i < seen / 4096; ++i) delays.push_back(ms(Clock::now() - sent[i]) * 1000);
      return seen < std::size_t{chunks} * 4096;
    });
  });
  // A chunk every 0.5 ms, each stamped when it goes into the pipe.
  const auto sendChunks = [&sent](int fd) {
    const std::vector<char> chunk(4096, 'x');
    for (int i = 0; i < chunks; ++i) {
      sent[static_cast<std::size_t>(i)] = Clock::now();
      if (write(fd, chunk.data(), chunk.size()) != 4096) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  };
  sendChunks(p[1]);
  client.join();
  close(p[1]);
  server.gcStop();
  close(p[0]);

  // Reference: the pipe alone, the same chunks read by a thread.
  if (pipe(p) != 0) return;
  std::vector<double> plain;
  std::thread reader([&] {
    std::vector<char> buf(4096);
    for (int i = 0; i < chunks; ++i) {
      std::size_t n = 0;
      while (n < 4096)
        n += static_cast<std::size_t>(std::max<ssize_t>(1, read(p[0], buf.data() + n, 4096 - n)));
      plain.push_back(ms(Clock::now() - sent[static_cast<std::size_t>(i)]) * 1000);
    }
  });
  sendChunks(p[1]);
  reader.join();
  close(p[0]);
  close(p[1]);
  std::printf(
      "per 4 KiB chunk: relay median %.0f us, p99 %.0f us; the pipe alone median %.0f us, p99 %.0f us\n",
      pick(delays, 0.5), pick(delays, 0.99), pick(plain, 0.5), pick(plain, 0.99));
}

void startToFirstBytes(const Desktop& desktop, int runs) {
  setenv("DISPLAY", desktop.display().c_str(), 1);
  capturePorts ports = linuxCapturePorts("/nonexistent");
  captureServer server;
  toolSupply tool(
      nullptr, [] { return ""; }, ports.tool, nullptr);
  screenCapture capture(
      {server,
       tool,
       *ports.sources,
       ports.start,
       {"libx264"},
       [&](const gcReq& r, const std::string& e) { return ports.command(r, e, *ports.sources); },
       [] { return std::string("en"); }});
  std::vector<double> ours, direct;
  const auto args = ports.command(*decodeCaptureRequest("{}"), "libx264", *ports.sources);
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    const std::string answer = capture.gcStart("{}");
    ours.push_back(ms(Clock::now() - t0));
    if (answer.find("libx264") == std::string::npos) std::printf("start failed: %s\n", answer.c_str());
    capture.gcStop();

    t0 = Clock::now();
    auto child = startChild(tool.ffmpegPath(), *args);
    char buf[4];
    std::size_t n = 0;
    while (child && n < 4) {
      const std::size_t k = (*child)->readOut(buf + n, 4 - n);
      if (k == 0) break;
      n += k;
    }
    direct.push_back(ms(Clock::now() - t0));
  }
  const double a = pick(ours, 0.5), b = pick(direct, 0.5);
  std::printf(
      "start to first bytes: gcStart median %.1f ms; the same command run directly %.1f ms (%+.1f ms)\n", a,
      b, a - b);
}

void listing(const Desktop& desktop, int runs) {
  std::vector<std::unique_ptr<Process>> windows;
  X11CaptureSources sources(desktop.display().c_str(), 0);
  captureList list(sources);
  for (int count : {10, 40}) {
    while (static_cast<int>(windows.size()) < count) {
      const std::string title = "Window " + std::to_string(windows.size());
      windows.push_back(std::make_unique<Process>(
          spawnOptions({helperPath("titledwindow"), title, "3060a0"}, "/dev/null", 1, desktop.env())));
      (void)windows.back()->readLine(10s);
    }
    for (auto end = Clock::now() + 10s;
         sources.windows().size() < static_cast<std::size_t>(count) && Clock::now() < end;)
      std::this_thread::sleep_for(50ms);
    std::vector<double> took;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      const std::string answer = list.gcList();
      took.push_back(ms(Clock::now() - t0));
    }
    std::printf("gcList with %d windows of 400x300 and a 1600x1000 screen: median %.1f ms\n", count,
                pick(took, 0.5));
  }
}

}  // namespace
}  // namespace talvorn::e2e

int main(int argc, char** argv) {
  using namespace talvorn::e2e;
  talvorn::testworld::enter("bench");
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  relayThroughput();
  relayLatency();
  Desktop desktop;
  startToFirstBytes(desktop, runs);
  listing(desktop, runs);
  return 0;
}
