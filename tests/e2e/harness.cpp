/*
 * Implements the end-to-end harness. `Process` is the building block: it forks a child into its
 * own process group with a merged environment, optional output file and optional pipe, and can
 * wait for it, read lines from it or kill its group. `Desktop`, `DevService` and `ProgramDir` each
 * own `Process` objects and a `TempDir`. `Desktop::x` runs every X query as a short child with the
 * desktop's environment. `DevService` reads its port from the child's stdout and then talks to the
 * test channel over HTTP. `AppTest` holds one of each and, when a test has failed, saves a
 * screenshot, the start log and the last run's output.
 */
#include "harness.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace talvorn::e2e {

std::string programPath() {
  // Another build of the program (a sanitizer build, a branch) can be tested with the same harness.
  const char* other = std::getenv("TALVORN_E2E_PROGRAM");
  // An empty variable counts as unset, so the build-time path is used.
  return other && *other ? other : TALVORN_E2E_PROGRAM;
}
std::string devservicePath() {
  return TALVORN_E2E_DEVSERVICE;
}
std::string helperPath(const std::string& name) {
  return (fs::path(TALVORN_E2E_HELPERS) / name).string();
}
std::string artifactsDir() {
  return TALVORN_E2E_ARTIFACTS;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A missing or unreadable file gives an empty string rather than an error; settings() and
  // output() rely on this.
  return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "";
}

namespace {

// In a constructor this throw means the object never exists, but the members built so far are
// still destroyed, which stops their processes.
void fail(const std::string& what) {
  throw std::runtime_error(what);
}

}  // namespace

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  // An empty needle gives 0 instead of looping forever. The search resumes at p + 1, so
  // overlapping matches count: "aa" in "aaa" gives 2.
  for (size_t p = text.find(needle); !needle.empty() && p != std::string::npos; p = text.find(needle, p + 1))
    ++n;
  return n;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> kids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Skips entries such as "self" that are not process ids.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::string stat = readFile(e.path() / "stat");
    // Uses rfind so a ')' inside the command name does not end the name early. A process that
    // vanished after listing gives an empty stat and is skipped here.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    // The first two fields after the name are the state and the parent pid.
    if (rest >> state >> ppid && ppid == pid) kids.push_back(std::stoi(name));
  }
  return kids;
}

SpawnOptions spawnOptions(std::vector<std::string> argv, const fs::path& output, int pipeFd,
                          std::vector<std::string> env) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.output = output.string();
  o.pipeFd = pipeFd;
  o.env = std::move(env);
  return o;
}

// ---- TempDir ------------------------------------------------------------------------------------

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp replaces the XXXXXX in place, so the buffer must be writable and must end in exactly
  // that suffix.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) fail("mkdtemp: " + std::string(std::strerror(errno)));
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(path_, ec);
}

// ---- Process ------------------------------------------------------------------------------------

Process::Process(const SpawnOptions& o) {
  if (o.argv.empty()) fail("no program to start");
  // A map keeps one value per key, so later assignments replace earlier ones; entries without '='
  // are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  // "KEY=VALUE" sets, a bare "KEY" removes.
  for (const auto& s : o.env) {
    auto eq = s.find('=');
    if (eq == std::string::npos)
      env.erase(s);
    else
      env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // All pointer arrays are built before fork, so the child only has to call async-signal-safe
  // functions. They point into o.argv and envStrings, which outlive the execve.
  std::vector<char*> argv, envp;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out = -1;
  if (!o.output.empty()) {
    // O_APPEND lets several runs share one file. O_CLOEXEC means the descriptor reaches the child
    // only through the dup2 calls onto 1 and 2.
    out = open(o.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) fail("cannot open " + o.output);
  }
  int fds[2] = {-1, -1};
  // Both ends are close-on-exec so no other child inherits the write end. A stray copy would keep
  // readLine from ever seeing end of file.
  if (o.pipeFd >= 0 && pipe2(fds, O_CLOEXEC) != 0) fail("pipe");

  // Taken before fork so the child can tell whether its parent died before the death signal was
  // armed.
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    // Child: async-signal-safe calls only. It dies with the test, also when ctest kills a test that
    // ran out of time: its own process group would otherwise outlive it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent is already gone, PR_SET_PDEATHSIG would never fire, so the child gives up.
    if (getppid() != parent) _exit(126);
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives fork and execve, so any signals the test blocked are cleared for
    // the child.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Standard input comes from /dev/null so a child never reads the test's terminal.
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (fds[1] >= 0) dup2(fds[1], o.pipeFd);  // dup2 clears close-on-exec
    // A failed chdir exits with 126 and a failed execve with 127, so the two cases can be told
    // apart in the status.
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
    // execve does no PATH search, so argv[0] must be a path to the file.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid_, pid_);  // also here: no race with a kill right after the fork
  if (out >= 0) close(out);
  if (fds[1] >= 0) close(fds[1]);
  // Stays -1 when no pipe was asked for.
  pipe_ = fds[0];
}

Process::~Process() {
  // Kills the whole group and reaps the process before the pipe is closed.
  kill();
  if (pipe_ >= 0) close(pipe_);
}

bool Process::running() {
  // A single non-blocking check. After a waitpid error status_ is -1, so running() returns false.
  return !wait(0ms).has_value();
}

std::optional<int> Process::wait(milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // status_ is cached because a reaped pid cannot be waited for again and may belong to another
  // process.
  while (!status_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A signal death maps to 128 + signal: for example SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // EINTR is retried. Any other error, such as ECHILD, is recorded as -1 and ends the wait.
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      break;
    }
    // A zero limit checks once and returns nothing if the child still runs.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

void Process::signal(int sig) {
  // Nothing is sent after reaping, because the pid may have been reused.
  if (!status_) ::kill(pid_, sig);
}

void Process::kill() {
  // With a pid of 0 the group kill below would be kill(0), which targets the test's own group.
  if (pid_ <= 0) return;
  // The group also holds what the process started (browser processes, a crash box).
  ::kill(-pid_, SIGKILL);
  // Reaps after the kill. A child stuck in the kernel may take up to 10s.
  if (!status_) wait(10s);
}

// Reads one byte at a time so no byte after the newline is taken out of the pipe. The next call
// starts exactly where this one stopped.
std::optional<std::string> Process::readLine(milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed per byte, so the limit covers the whole line.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{pipe_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // On timeout or poll error, a partly read line is discarded.
    if (r <= 0) return std::nullopt;
    char c;
    // End of file also returns nothing, even if part of a line was read.
    if (read(pipe_, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// ---- Desktop ------------------------------------------------------------------------------------

Desktop::Desktop(const std::string& geometry) : xvfb_(std::make_unique<testworld::xServer>(geometry)) {
  display_ = xvfb_->display();

  // --print-address=3 makes the daemon write its address to fd 3, which is the pipe's write end;
  // readLine(10s) then reads it.
  bus_ = std::make_unique<Process>(
      spawnOptions({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                    "--address=unix:path=" + (dir_.path() / "bus").string(), "--print-address=3"},
                   dir_.path() / "dbus.txt", 3));
  auto addr = bus_->readLine(10s);
  if (!addr || addr->empty()) fail("dbus-daemon did not start: " + readFile(dir_.path() / "dbus.txt"));
  busAddress_ = *addr;

  // Must follow the line that sets busAddress_, since env() already passes the bus address to
  // openbox.
  wm_ = std::make_unique<Process>(
      spawnOptions({"/usr/bin/openbox", "--sm-disable"}, dir_.path() / "openbox.txt", -1, env()));
  // Ready when the window manager has announced itself on the root window.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    auto out = x({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    if (out && out->find("window id") != std::string::npos) break;
    if (std::chrono::steady_clock::now() > deadline) fail("openbox did not start");
    std::this_thread::sleep_for(50ms);
  }
}

Desktop::~Desktop() {
  // openbox is stopped before the bus and the X server it uses. dir_ is removed only after this
  // body, when members are destroyed.
  wm_.reset();
  bus_.reset();
  xvfb_.reset();
}

std::vector<std::string> Desktop::env() const {
  return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + busAddress_};
}

std::optional<std::string> Desktop::x(const std::vector<std::string>& argv, milliseconds limit) const {
  TempDir t("talvorn-x");
  fs::path out = t.path() / "out.txt";
  Process p(spawnOptions(argv, out, -1, env()));
  auto st = p.wait(limit);
  // `st` is an optional, so the comparison is also true on timeout. In that case p's destructor
  // kills the tool when it goes out of scope.
  if (st != 0) return std::nullopt;
  return readFile(out);
}

std::optional<std::string> Desktop::window(pid_t pid, milliseconds limit, const std::string& title) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // xdotool's name search ignores letter case; the exact title is checked per window.
    if (auto ids = x({"/usr/bin/xdotool", "search", "--pid", std::to_string(pid)})) {
      std::istringstream in(*ids);
      for (std::string id; in >> id;)
        if (x({"/usr/bin/xdotool", "getwindowname", id}) == title + "\n") return id;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

bool Desktop::minimised(const std::string& window) const {
  return hasState(window, "_NET_WM_STATE_HIDDEN");
}

bool Desktop::hasState(const std::string& window, const std::string& state) const {
  auto states = x({"/usr/bin/xprop", "-id", window, "_NET_WM_STATE"});
  // The name must follow a space, '=' or ',' and be followed by ',', whitespace or the end. So
  // "_NET_WM_STATE_MAXIMIZED" is not found inside "_NET_WM_STATE_MAXIMIZED_HORZ".
  return states && std::regex_search(*states, std::regex("[ =,]" + state + "(,|\\s|$)"));
}

std::optional<frameExtents> Desktop::extents(const std::string& window) const {
  auto out = x({"/usr/bin/xprop", "-id", window, "_NET_FRAME_EXTENTS"});
  std::smatch m;
  // xprop lists the four values as left, right, top, bottom, the same order as frameExtents'
  // fields.
  if (!out || !std::regex_search(*out, m, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))"))) return std::nullopt;
  return frameExtents{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

std::optional<rect> Desktop::client(const std::string& window) const {
  auto out = x({"/usr/bin/xwininfo", "-id", window});
  std::smatch m;
  // [\s\S]* spans the lines between the position and the size.
  if (!out || !std::regex_search(
                  *out, m,
                  std::regex(R"(Absolute upper-left X: +(-?\d+)\s+Absolute upper-left Y: +(-?\d+)[\s\S]*)"
                             R"(Width: (\d+)\s+Height: (\d+))")))
    return std::nullopt;
  return rect{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

std::optional<rect> Desktop::outer(const std::string& window) const {
  auto f = extents(window);
  auto c = client(window);
  if (!f || !c) return std::nullopt;
  // Example: client at (10,30), 800x600, extents left 1, right 1, top 29, bottom 1 gives outer
  // (9,1), 802x630.
  return rect{c->x - f->left, c->y - f->top, c->width + f->left + f->right, c->height + f->top + f->bottom};
}

bool Desktop::screenshot(const fs::path& png) const {
  // A root screenshot gets a longer limit. The result is whether import exited with 0.
  return x({"/usr/bin/import", "-window", "root", png.string()}, 20s).has_value();
}

// ---- DevService ---------------------------------------------------------------------------------

DevService::DevService(const std::vector<std::string>& args) {
  // Port 0 lets the service pick a free port. pipeFd 1 makes the child's stdout the pipe, applied
  // after the output file, while stderr still goes to devservice.txt. Its first stdout line is the
  // port.
  SpawnOptions o = spawnOptions({devservicePath(), "--port", "0"}, dir_.path() / "devservice.txt", 1);
  bool tls = false;
  for (const auto& a : args) {
    o.argv.push_back(a);
    tls = tls || a == "--cert";
  }
  proc_ = std::make_unique<Process>(o);
  auto line = proc_->readLine(10s);
  if (!line || line->empty()) fail("devservice did not start: " + readFile(dir_.path() / "devservice.txt"));
  // stoi throws when that line is not a number.
  port_ = std::stoi(*line);
  origin_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

DevService::~DevService() {
  // SIGTERM gives the service up to 3s to exit on its own. proc_'s destructor then kills the group
  // in any case.
  if (proc_ && proc_->running()) {
    proc_->signal(SIGTERM);
    proc_->wait(3s);
  }
}

namespace {
std::unique_ptr<httplib::Client> client(const std::string& origin, milliseconds limit) {
  auto c = std::make_unique<httplib::Client>(origin);
  // Verification is off so a service started with --cert can use its own certificate.
  c->enable_server_certificate_verification(false);
  c->set_connection_timeout(5s);
  // The read timeout is 5s longer than the server-side wait, so the server answers before the
  // client gives up.
  c->set_read_timeout(limit + 5s);
  return c;
}
}  // namespace

std::optional<std::string> DevService::get(const std::string& path, milliseconds limit) {
  auto r = client(origin_, limit)->Get(path);
  if (!r || r->status != 200) return std::nullopt;
  return r->body;
}

json DevService::waitReport(const std::string& kind, milliseconds limit, size_t from) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // A remainder of exactly 0 still gets one round with timeout 0; only a negative one ends the
    // loop.
    if (left.count() < 0) return nullptr;
    // Short rounds: a round lost to a restarting page costs little.
    auto round = std::min(left, milliseconds(5000));
    auto c = client(origin_, round);
    httplib::Params q{
        {"kind", kind}, {"from", std::to_string(from)}, {"timeout_ms", std::to_string(round.count())}};
    auto r = c->Get("/__test/wait", q, httplib::Headers{});
    // Any other status starts the next round at once. Only a request that got no response waits
    // 100ms first.
    if (r && r->status == 200) return json::parse(r->body);
    if (!r) std::this_thread::sleep_for(100ms);
  }
}

json DevService::reports() {
  auto body = get("/__test/reports", 5s);
  if (!body) fail("the devservice's test channel did not answer /__test/reports");
  return json::parse(*body);
}

json DevService::requests() {
  auto body = get("/__test/requests", 5s);
  if (!body) fail("the devservice's test channel did not answer /__test/requests");
  return json::parse(*body);
}

json DevService::command(json c, milliseconds limit) {
  // Ids start at 1 and grow per DevService, so each result can be matched to its own command.
  int id = nextCommand_++;
  c["id"] = id;
  auto r = client(origin_, 5s)->Post("/__test/command", c.dump(), "application/json");
  // The command is accepted only with 204; anything else returns null without waiting.
  if (!r || r->status != 204) return nullptr;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (size_t from = 0;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // max() keeps a negative remainder from reaching waitReport, which then returns null once the
    // time is up.
    json rep = waitReport("result", std::max(left, 0ms), from);
    if (rep.is_null()) return nullptr;
    // A report without an id reads as 0, which never matches because ids start at 1.
    if (rep.value("id", 0) == id) return rep;
    // Results of other commands are skipped by starting the next search just past this one.
    from = rep["seq"].get<size_t>() + 1;
  }
}

json DevService::call(const std::string& fn, const json& args, milliseconds limit) {
  return command({{"fn", fn}, {"args", args}}, limit);
}

json DevService::eval(const std::string& js, milliseconds limit) {
  return command({{"js", js}}, limit);
}

// ---- ProgramDir ---------------------------------------------------------------------------------

ProgramDir::ProgramDir(const std::string& program)
    : dir_(tmp_.path() / "program"), home_(tmp_.path() / "home") {
  fs::create_directories(dir_);
  fs::copy_file(program, exe());
  // The copy is made executable whatever permissions the source had.
  fs::permissions(exe(), fs::perms(0755));
  for (const char* sub : {"config", "cache", "data", "run"}) fs::create_directories(home_ / sub);
  // The runtime folder is owner-only, as the XDG base directory rules require.
  fs::permissions(home_ / "run", fs::perms(0700));
}

std::unique_ptr<Process> ProgramDir::start(const Desktop& desktop, const std::vector<std::string>& args,
                                           const std::vector<std::string>& env) {
  SpawnOptions o;
  o.argv.push_back(exe().string());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // Process applies entries in order, so the caller's env overrides the folder's, which overrides
  // the desktop's.
  o.env = this->env(desktop);
  o.env.insert(o.env.end(), env.begin(), env.end());
  // The working directory is the temporary root, not the program folder.
  o.cwd = tmp_.path().string();
  // The pre-increment names the first run output-1.txt; output() reads the same counter.
  o.output = (tmp_.path() / ("output-" + std::to_string(++runs_) + ".txt")).string();
  return std::make_unique<Process>(o);
}

std::vector<std::string> ProgramDir::env(const Desktop& desktop) const {
  std::vector<std::string> e = desktop.env();
  for (std::string v :
       {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / "config").string(),
        "XDG_CACHE_HOME=" + (home_ / "cache").string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
        "XDG_RUNTIME_DIR=" + (home_ / "run").string()})
    e.push_back(v);
  return e;
}

json ProgramDir::settings() const {
  // With exceptions off, bad JSON gives a discarded value. The is_object check turns that, or any
  // non-object, into {}.
  json s = json::parse(readFile(dataDir() / "desktop.json"), nullptr, false);
  return s.is_object() ? s : json::object();
}

void ProgramDir::writeSettings(const json& s) const {
  fs::create_directories(dataDir());
  // The temporary stream truncates the file and is flushed and closed at the end of the statement.
  std::ofstream(dataDir() / "desktop.json") << s.dump();
}

std::string ProgramDir::log() const {
  return readFile(logPath());
}

std::vector<std::string> ProgramDir::logLines() const {
  // Matches a leading date and time stamp followed by a space, as written at the start of each log
  // line.
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> lines;
  std::string text = log();
  // A final newline adds no empty last line, because the loop stops at the text's end.
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    std::smatch m;
    if (std::regex_search(line, m, stamp)) line = m.suffix();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

bool ProgramDir::waitLog(const std::string& needle, milliseconds limit, int n) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The whole log is reread every 20ms until `needle` has appeared `n` times.
  while (count(log(), needle) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string ProgramDir::output() const {
  // Before any run, runs_ is 0 and the file output-0.txt does not exist, so the result is empty.
  return readFile(tmp_.path() / ("output-" + std::to_string(runs_) + ".txt"));
}

// ---- AppTest ------------------------------------------------------------------------------------

Process& AppTest::startApp(std::vector<std::string> args, const std::vector<std::string>& env) {
  // The devservice origin is always the last argument.
  args.push_back(service.origin());
  return startPlain(args, env);
}

Process& AppTest::startPlain(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // `runs` keeps the process alive until the fixture is destroyed, which is after TearDown.
  runs.push_back(program.start(desktop, args, env));
  return *runs.back();
}

void AppTest::TearDown() {
  // Artifacts are saved only when the test has failed.
  if (!HasFailure()) return;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::path(artifactsDir()) / (std::string(info->test_suite_name()) + "." + info->name());
  std::error_code ec;
  // The error_code overloads keep failures to save artifacts from throwing inside TearDown.
  fs::create_directories(dir, ec);
  desktop.screenshot(dir / "screen.png");
  fs::copy_file(program.logPath(), dir / "start.log", fs::copy_options::overwrite_existing, ec);
  std::ofstream(dir / "output.txt") << program.output();
  std::cerr << "---- start.log ----\n"
            << program.log() << "---- program output ----\n"
            << program.output() << "---- saved in " << dir.string() << "\n";
}

}  // namespace talvorn::e2e
