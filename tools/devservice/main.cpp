// devservice: a stand-in for the TALVORN server on the loopback address, for the end-to-end tests
// and the local run. It serves the health check, static files, a demo "bridge console" page and a
// report channel through which pages tell tests what happened. Faults are chosen on the command
// line only, never by the program under test.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "console_page.h"

namespace {
using json = nlohmann::json;
using namespace std::chrono;
namespace fs = std::filesystem;

struct options {
  int port = 0;
  std::string root;
  std::string cert, key;
  int healthStatus = 200;
  int slowMs = 0;
  bool redirect = false;
  bool hang = false;
  bool noReady = false;
  bool verbose = false;
};

void usage() {
  std::fputs(
      "usage: devservice [--port N] [--root DIR] [--cert FILE --key FILE] [--health-status N]\n"
      "                  [--slow-ms N] [--redirect] [--hang] [--no-ready] [--verbose]\n"
      "  --port N           listen on 127.0.0.1:N (0: any free port); the port is the first line on stdout\n"
      "  --root DIR         serve DIR's files; its index.html replaces the console page at /\n"
      "  --cert/--key       serve HTTPS with this PEM certificate and key\n"
      "  --health-status N  answer /api/health with status N (default 200)\n"
      "  --slow-ms N        delay every answer outside /__test/ by N ms\n"
      "  --redirect         /api/health redirects once before it answers\n"
      "  --hang             accept requests outside /__test/ and never answer them\n"
      "  --no-ready         the console page never calls tnReady (the program's load watchdog acts)\n",
      stderr);
}

std::optional<options> parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto number = [&](int& out) {
      auto v = value();
      if (!v) return false;
      try {
        size_t used = 0;
        out = std::stoi(*v, &used);
        return used == v->size();
      } catch (const std::exception&) {
        return false;
      }
    };
    bool ok = true;
    if (a == "--port")
      ok = number(o.port);
    else if (a == "--health-status")
      ok = number(o.healthStatus);
    else if (a == "--slow-ms")
      ok = number(o.slowMs);
    else if (a == "--root" || a == "--cert" || a == "--key") {
      auto v = value();
      ok = v.has_value();
      if (ok) (a == "--root" ? o.root : a == "--cert" ? o.cert : o.key) = *v;
    } else if (a == "--redirect")
      o.redirect = true;
    else if (a == "--hang")
      o.hang = true;
    else if (a == "--no-ready")
      o.noReady = true;
    else if (a == "--verbose")
      o.verbose = true;
    else
      ok = false;
    if (!ok) {
      std::fprintf(stderr, "devservice: bad argument %s\n", a.c_str());
      return std::nullopt;
    }
  }
  if (o.cert.empty() != o.key.empty()) {
    std::fputs("devservice: --cert and --key go together\n", stderr);
    return std::nullopt;
  }
  return o;
}

// Everything tests read or feed: reports from pages, commands for the console page, the request log.
// One mutex; waiters sleep on one condition variable and wake on every change or at shutdown.
class board {
 public:
  size_t addReport(json r) {
    std::lock_guard lock(mu_);
    // Commands go to the page that reported ready last: a dead page's pending poll must not take them.
    if (r.value("kind", "") == "ready" && r.contains("page")) page_ = r["page"].dump();
    r["seq"] = reports_.size();
    // The monotonic clock is shared by all processes of the machine: benchmarks compare it with
    // the moment they started a program.
    r["receivedUs"] = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    reports_.push_back(std::move(r));
    cv_.notify_all();
    return reports_.size() - 1;
  }
  json reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // The first report at or after `from` whose "kind" is `kind` (any kind when empty).
  json waitReport(const std::string& kind, size_t from, milliseconds limit) {
    std::unique_lock lock(mu_);
    json found;
    cv_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < reports_.size(); ++i)
        if (kind.empty() || reports_[i].value("kind", "") == kind) {
          found = reports_[i];
          return true;
        }
      return false;
    });
    return found;
  }
  void addCommand(json c) {
    std::lock_guard lock(mu_);
    commands_.push_back(std::move(c));
    cv_.notify_all();
  }
  json takeCommand(const std::string& page, milliseconds limit) {
    std::unique_lock lock(mu_);
    auto mine = [&] { return !commands_.empty() && page == page_; };
    if (!cv_.wait_for(lock, limit, mine)) return nullptr;
    json c = std::move(commands_.front());
    commands_.pop_front();
    return c;
  }
  void addRequest(const httplib::Request& req) {
    json q = json::object();
    for (const auto& [k, v] : req.params) q[k] = v;
    std::lock_guard lock(mu_);
    requests_.push_back({{"method", req.method}, {"path", req.path}, {"query", q}});
  }
  json requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    reports_ = json::array();
    requests_ = json::array();
    commands_.clear();
  }
  // Sleeps for `d`, or until the process ends with no `d`.
  static void sleep(std::optional<milliseconds> d) {
    if (d)
      std::this_thread::sleep_for(*d);
    else
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  json reports_ = json::array();
  json requests_ = json::array();
  std::deque<json> commands_;
  std::string page_;
};

milliseconds timeoutParam(const httplib::Request& req, int fallbackMs) {
  int ms = fallbackMs;
  if (req.has_param("timeout_ms")) ms = std::atoi(req.get_param_value("timeout_ms").c_str());
  return milliseconds(std::clamp(ms, 0, 600000));
}

bool isTestPath(const std::string& path) {
  return path.rfind("/__test/", 0) == 0;
}

void routes(httplib::Server& svr, board& b, const options& o) {
  // Faults and the request log apply to the server's own paths, never to the test channel.
  svr.set_pre_routing_handler([&b, &o](const httplib::Request& req, httplib::Response&) {
    if (isTestPath(req.path)) return httplib::Server::HandlerResponse::Unhandled;
    b.addRequest(req);
    if (o.verbose) std::fprintf(stderr, "devservice: %s %s\n", req.method.c_str(), req.path.c_str());
    if (o.hang) b.sleep(std::nullopt);
    if (o.slowMs > 0) b.sleep(milliseconds(o.slowMs));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Pages from other origins (iframes, about:blank) report too.
  svr.set_default_headers({{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}});
  svr.Options(R"(/__test/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Methods", "GET, POST");
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
    res.status = 204;
  });

  svr.Get("/api/health", [&o](const httplib::Request&, httplib::Response& res) {
    if (o.redirect) {
      res.set_redirect("/api/health/final");
      return;
    }
    res.status = o.healthStatus;
    res.set_content("ok", "text/plain");
  });
  svr.Get("/api/health/final", [&o](const httplib::Request&, httplib::Response& res) {
    res.status = o.healthStatus;
    res.set_content("ok", "text/plain");
  });

  std::string page = consolePage;
  if (o.noReady) {
    const std::string on = "var callReady = true;";
    if (auto at = page.find(on); at != std::string::npos)
      page.replace(at, on.size(), "var callReady = false;");
  }
  auto console = [page](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html; charset=utf-8");
  };
  svr.Get("/console", console);
  std::string index = o.root.empty() ? "" : (fs::path(o.root) / "index.html").string();
  svr.Get("/", [console, index](const httplib::Request& req, httplib::Response& res) {
    std::ifstream in(index, std::ios::binary);
    if (index.empty() || !in) return console(req, res);
    res.set_content(std::string(std::istreambuf_iterator<char>(in), {}), "text/html; charset=utf-8");
  });

  svr.Post("/__test/report", [&b](const httplib::Request& req, httplib::Response& res) {
    json r = json::parse(req.body, nullptr, false);
    if (r.is_discarded() || !r.is_object()) {
      res.status = 400;
      return;
    }
    res.set_content(std::to_string(b.addReport(std::move(r))), "text/plain");
  });
  svr.Get("/__test/reports", [&b](const httplib::Request&, httplib::Response& res) {
    res.set_content(b.reports().dump(), "application/json");
  });
  svr.Get("/__test/wait", [&b](const httplib::Request& req, httplib::Response& res) {
    size_t from = static_cast<size_t>(std::atoll(req.get_param_value("from").c_str()));
    json r = b.waitReport(req.get_param_value("kind"), from, timeoutParam(req, 10000));
    if (r.is_null()) {
      res.status = 204;
      return;
    }
    res.set_content(r.dump(), "application/json");
  });
  svr.Post("/__test/command", [&b](const httplib::Request& req, httplib::Response& res) {
    json c = json::parse(req.body, nullptr, false);
    if (c.is_discarded() || !c.is_object()) {
      res.status = 400;
      return;
    }
    b.addCommand(std::move(c));
    res.status = 204;
  });
  svr.Get("/__test/next-command", [&b](const httplib::Request& req, httplib::Response& res) {
    json c = b.takeCommand(json(req.get_param_value("page")).dump(), timeoutParam(req, 20000));
    if (c.is_null()) {
      res.status = 204;
      return;
    }
    res.set_content(c.dump(), "application/json");
  });
  svr.Get("/__test/requests", [&b](const httplib::Request&, httplib::Response& res) {
    res.set_content(b.requests().dump(), "application/json");
  });
  svr.Post("/__test/clear", [&b](const httplib::Request&, httplib::Response& res) {
    b.clear();
    res.status = 204;
  });

  if (!o.root.empty()) svr.set_mount_point("/", o.root);
}

}  // namespace

int main(int argc, char** argv) {
  auto o = parse(argc, argv);
  if (!o) {
    usage();
    return 2;
  }
  // Signals are taken by one thread that stops the server; every other thread blocks them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<httplib::Server> svr;
  if (o->cert.empty())
    svr = std::make_unique<httplib::Server>();
  else
    svr = std::make_unique<httplib::SSLServer>(o->cert.c_str(), o->key.c_str());
  if (!svr->is_valid()) {
    std::fputs("devservice: cannot use the certificate or key\n", stderr);
    return 1;
  }
  // Hanging and long-polling requests each hold a worker; keep room for the rest.
  svr->new_task_queue = [] { return new httplib::ThreadPool(64); };
  board b;
  routes(*svr, b, *o);

  int port = o->port;
  if (port == 0) {
    port = svr->bind_to_any_port("127.0.0.1");
  } else if (!svr->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "devservice: cannot listen on 127.0.0.1:%d\n", o->port);
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);

  // A stop ends the process at once: the server's own stop would wait for every idle kept-alive
  // connection to time out, seconds at the end of every test. Nothing is left to save.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&set, &sig);
    std::fflush(nullptr);
    _exit(0);
  });
  stopper.detach();
  svr->listen_after_bind();
  return 0;
}
