// The instance lock and hand-off channel against the real OS, including another local user.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "app/instance_linux.h"
#include "world.h"

namespace talvorn {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Of this test process only: parallel runs share the abstract socket names of the machine.
// Random, not the process id: ids repeat in the tests' own PID namespaces, and the fallback folder is
// shared.
const std::string display = ":talvorn-test-" + std::to_string(std::random_device{}());
const std::string channelFile = "instance-" + display;

// A runtime folder (0700), a shared temporary folder (1777) and a cache folder of the test's own, and a
// display name no running program uses.
class InstanceChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/talvorn-instance-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    base = name;
    fs::permissions(base, fs::perms(0755));  // other users may pass through to the shared folder
    run = base / "run";
    tmp = base / "tmp";
    cache = base / "cache";
    fs::create_directory(run);
    fs::permissions(run, fs::perms(0700));
    fs::create_directory(tmp);
    fs::permissions(tmp, fs::perms(01777));
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    setenv("DISPLAY", display.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("TMPDIR");
    unsetenv("XDG_CACHE_HOME");
    unsetenv("DISPLAY");
    fs::remove_all(base);
  }
  fs::path socketPath() const { return run / "talvorn" / (channelFile + ".sock"); }

  fs::path base, run, tmp, cache;
};

// Collects the links (and the start-up ids that came with them) that reach the first instance.
struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> links, ids;
  InstancePort::forwardFn sink() {
    return [this](const std::string& link, const std::string& id) {
      std::lock_guard lock(m);
      links.push_back(link);
      ids.push_back(id);
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 5s, [&] { return links.size() >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(m);
    return links;
  }
};

sockaddr_un addressOf(const fs::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.string().copy(a.sun_path, sizeof a.sun_path - 1);
  return a;
}

int connectTo(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = addressOf(path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int listenAt(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = addressOf(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes, or until `limit`.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
  std::string data;
  auto deadline = Clock::now() + limit;
  char buf[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return data + "<timeout>";
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

// A sender that writes one byte every 1.5 s until it is stopped or the listener drops it.
class SlowSender {
 public:
  explicit SlowSender(int fd) : fd_(fd) {
    thread_ = std::thread([this] {
      std::unique_lock lock(m_);
      while (!stop_ && send(fd_, "t", 1, MSG_NOSIGNAL) == 1)
        cv_.wait_for(lock, 1500ms, [&] { return stop_; });
    });
  }
  ~SlowSender() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
    close(fd_);
  }
  // True once the listener has closed the connection on it (within `limit`).
  bool droppedWithin(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    char c;
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    // A reset when the listener closed with the sender's bytes still unread.
    ssize_t n = recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

TEST_F(InstanceChannel, SecondInstanceHandsItsLinkToTheFirst) {
  Received got;
  LinuxInstance first;
  ASSERT_TRUE(first.acquire());
  first.serve(got.sink());
  LinuxInstance second;
  EXPECT_FALSE(second.acquire());
  std::string longest(maxHandOff, 'x');
  EXPECT_TRUE(second.forward("talvorn://join/AbC"));
  EXPECT_TRUE(second.forward(""));
  EXPECT_TRUE(second.forward(longest));
  // Too long to be a link: not passed on, but the window still comes forward.
  EXPECT_TRUE(second.forward(longest + "x"));
  ASSERT_TRUE(got.waitFor(4));
  auto links = got.all();
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(links[0], "talvorn://join/AbC");
  EXPECT_EQ(links[1], "");
  EXPECT_TRUE(links[2] == longest) << "got " << links[2].size() << " bytes";
  EXPECT_EQ(links[3], "");

  // The launcher's start-up id comes along, so that the first window may take the focus; one that
  // no launcher makes is left out.
  for (const char* id : {"launcher-7_TIME4242", "bad id\n"}) {
    setenv("DESKTOP_STARTUP_ID", id, 1);
    EXPECT_TRUE(second.forward("talvorn://join/AbC"));
  }
  unsetenv("DESKTOP_STARTUP_ID");
  ASSERT_TRUE(got.waitFor(6));
  std::lock_guard lock(got.m);
  EXPECT_EQ(got.ids, (std::vector<std::string>{"", "", "", "", "launcher-7_TIME4242", ""}));
  EXPECT_EQ(got.links[5], "talvorn://join/AbC");

  struct stat st;
  ASSERT_EQ(lstat((run / "talvorn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the channel's folder is private";
}

TEST_F(InstanceChannel, ListenerRefusesAnOversizedMessage) {
  Received got;
  LinuxInstance first;
  ASSERT_TRUE(first.acquire());
  first.serve(got.sink());
  int fd = connectTo(socketPath());
  ASSERT_GE(fd, 0);
  std::string big(maxHandOffMessage + 1, 'x');
  ASSERT_EQ(send(fd, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(readUntilClosed(fd, 5s), "") << "dropped without an answer";
  close(fd);
  LinuxInstance second;
  EXPECT_TRUE(second.forward("talvorn://join/after"));
  ASSERT_TRUE(got.waitFor(1));
  EXPECT_EQ(got.all(), std::vector<std::string>{"talvorn://join/after"});
}

TEST_F(InstanceChannel, SlowSenderDoesNotHoldUpAHandOff) {
  Received got;
  LinuxInstance first;
  ASSERT_TRUE(first.acquire());
  first.serve(got.sink());
  int fd = connectTo(socketPath());
  ASSERT_GE(fd, 0);
  SlowSender slow(fd);
  std::this_thread::sleep_for(200ms);  // the slow one is served first
  LinuxInstance second;
  EXPECT_TRUE(second.forward("talvorn://join/mine"));
  ASSERT_TRUE(got.waitFor(1));
  // One deadline for the whole hand-off, however often the sender trickles a byte.
  EXPECT_TRUE(slow.droppedWithin(handOffDeadline + 3s));
  EXPECT_EQ(got.all(), std::vector<std::string>{"talvorn://join/mine"});
}

TEST_F(InstanceChannel, TheLockGoesWithItsOwnerEvenWhenKilled) {
  {
    LinuxInstance first;
    ASSERT_TRUE(first.acquire());
  }
  {
    LinuxInstance next;
    EXPECT_TRUE(next.acquire()) << "released when its owner ends";
    LinuxInstance other;
    EXPECT_FALSE(other.acquire());
  }

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    LinuxInstance held;
    (void)!write(ready[1], held.acquire() ? "1" : "0", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char acquired = 0;
  ASSERT_EQ(read(ready[0], &acquired, 1), 1);
  close(ready[0]);
  EXPECT_EQ(acquired, '1');
  LinuxInstance whileHeld;
  EXPECT_FALSE(whileHeld.acquire());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  // Nothing stale: the lock is free at once and the socket left behind is replaced.
  Received got;
  LinuxInstance after;
  ASSERT_TRUE(after.acquire());
  after.serve(got.sink());
  LinuxInstance second;
  EXPECT_TRUE(second.forward("talvorn://join/x"));
  ASSERT_TRUE(got.waitFor(1));
}

TEST(Instance, WaitsForTheProcessToEnd) {
  // Timed from before the fork: on a busy machine the child may be gone before the parent goes on.
  auto t0 = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    usleep(300000);
    _exit(0);
  }
  LinuxInstance port;
  EXPECT_TRUE(port.waitForExit(child, 20s));
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 10s);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(port.waitForExit(child, 20s));  // reaped: no such process any more
}

// ---- another local user ---------------------------------------------------------------------------

int runCommand(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lines between the test and a child process, each way over a pipe.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int f[2];
    if (pipe2(f, O_CLOEXEC) == 0) r = f[0], w = f[1];
  }
  ~Pipe() {
    close(r);
    close(w);
  }
  void say(const std::string& line) const { (void)!write(w, (line + "\n").data(), line.size() + 1); }
  // The next line, or "<timeout>".
  std::string hear(std::chrono::milliseconds limit = 10s) const {
    std::string line;
    auto deadline = Clock::now() + limit;
    char c;
    for (;;) {
      pollfd p{r, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0 || read(r, &c, 1) != 1) return "<timeout>";
      if (c == '\n') return line;
      line += c;
    }
  }
};

// A throwaway account of this test's world alone: it is made in a private overlay of /etc, so it is
// gone with the test however the test ends. `spawn` runs code as that user in a child process, which is
// killed and reaped at the end if it is still there.
class OtherUser {
 public:
  OtherUser() {
    testworld::keepWritesPrivate("/etc");
    if (runCommand({"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", "tvtest"}) != 0) return;
    if (passwd* pw = getpwnam("tvtest")) uid = pw->pw_uid, gid = pw->pw_gid;
  }
  ~OtherUser() {
    for (pid_t c : children_) {
      kill(c, SIGKILL);
      waitpid(c, nullptr, 0);
    }
  }
  void spawn(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(99);
      _exit(body());
    }
    children_.push_back(pid);
  }
  // Waits until the children have ended by themselves (and so let go of what they held).
  void reap() {
    for (pid_t c : children_) waitpid(c, nullptr, 0);
    children_.clear();
  }

  uid_t uid = 0;
  gid_t gid = 0;

 private:
  std::vector<pid_t> children_;
};

// The other user goes first: it binds the name an abstract socket lock would have, plants the folder a
// lock under the shared temporary folder would have with a listening socket and a held lock in it, and
// then tries to deliver a link of its own. Our start must go on with its lock (without a runtime folder,
// in the user's cache folder), and neither our link nor anything else reaches the other user. Taking the
// planted folder away again changes nothing: the lock stays where it is.
TEST_F(InstanceChannel, AnotherUserCanNeitherBlockOurStartNorTakeOrDeliverALink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a second user account";
  OtherUser other;
  ASSERT_NE(other.uid, 0u) << "useradd failed";
  uid_t us = geteuid();
  fs::path planted = tmp / ("talvorn-" + std::to_string(us));
  for (bool runtimeDir : {true, false}) {
    SCOPED_TRACE(runtimeDir ? "in the runtime folder" : "runtime folder unset");
    if (!runtimeDir) unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(planted);
    Pipe toChild, fromChild;
    fs::path ours = runtimeDir ? socketPath() : cache / "talvorn" / (channelFile + ".sock");
    other.spawn([&] {
      int abstract = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::string name = "TALVORN-desktop-" + std::to_string(us) + "-" + display;
      name.copy(a.sun_path + 1, name.size());
      bool bound = bind(abstract, reinterpret_cast<sockaddr*>(&a),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0 &&
                   listen(abstract, 8) == 0;
      mkdir(planted.c_str(), 0700);
      int trap = listenAt(planted / (channelFile + ".sock"));
      int lock = open((planted / (channelFile + ".lock")).c_str(), O_RDWR | O_CREAT, 0600);
      bool planting = bound && trap >= 0 && lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0;
      fromChild.say(planting ? "planted" : "cannot plant");
      if (toChild.hear() != "try") return 1;
      int fd = connectTo(ours);
      bool sent = fd >= 0 && send(fd, "talvorn://evil", 14, MSG_NOSIGNAL) == 14;
      fromChild.say(sent ? "sent" : "cannot reach");
      // Whatever arrives at the planted sockets until the test is done.
      std::string heard;
      for (;;) {
        pollfd p[3]{{toChild.r, POLLIN, 0}, {abstract, POLLIN, 0}, {trap, POLLIN, 0}};
        if (poll(p, 3, 10000) <= 0 || p[0].revents) break;
        for (int i : {1, 2}) {
          if (!p[i].revents) continue;
          int c = accept(p[i].fd, nullptr, nullptr);
          heard += "[" + readUntilClosed(c, 1s) + "]";
          close(c);
        }
      }
      fromChild.say("heard " + heard);
      return 0;
    });
    ASSERT_EQ(fromChild.hear(), "planted");

    Received got;
    LinuxInstance first;
    EXPECT_TRUE(first.acquire()) << "our start goes on";
    first.serve(got.sink());
    toChild.say("try");
    EXPECT_EQ(fromChild.hear(), "cannot reach");
    LinuxInstance second;
    EXPECT_FALSE(second.acquire()) << "the first start holds the lock";
    EXPECT_TRUE(second.forward("talvorn://join/secret"));
    ASSERT_TRUE(got.waitFor(1));
    toChild.say("done");
    EXPECT_EQ(fromChild.hear(), "heard ");
    EXPECT_EQ(got.all(), std::vector<std::string>{"talvorn://join/secret"});
    other.reap();

    fs::remove_all(planted);
    LinuxInstance third;
    EXPECT_FALSE(third.acquire()) << "still held once the planted folder is gone";
    struct stat st;
    ASSERT_EQ(lstat(ours.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the channel's folder is private";
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  }
}

// Here the instance runs as the other user and root plays the stranger, who can reach any socket: the
// listener takes nothing from it, a trickling stranger does not delay the user's own hand-off, and a
// listener planted by the stranger gets no link from the user's second start.
TEST_F(InstanceChannel, PeersOfAnotherUidAreRefusedOnBothEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a second user account";
  OtherUser other;
  ASSERT_NE(other.uid, 0u) << "useradd failed";
  fs::path theirs = base / "their-run";
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms(0700));
  ASSERT_EQ(chown(theirs.c_str(), other.uid, other.gid), 0);
  fs::path sock = theirs / "talvorn" / (channelFile + ".sock");
  Pipe toChild, fromChild;
  other.spawn([&] {
    setenv("XDG_RUNTIME_DIR", theirs.c_str(), 1);
    {
      LinuxInstance first;
      fromChild.say(first.acquire() ? "acquired" : "not acquired");
      first.serve([&](const std::string& link, const std::string&) { fromChild.say("link " + link); });
      if (toChild.hear() != "go") return 1;
      LinuxInstance second;
      fromChild.say(second.forward("talvorn://join/mine") ? "forwarded" : "not forwarded");
      if (toChild.hear() != "stop") return 1;
    }
    fromChild.say("stopped");
    if (toChild.hear() != "again") return 1;
    LinuxInstance third;
    fromChild.say(third.acquire() ? "acquired" : "not acquired");
    fromChild.say(third.forward("talvorn://join/token") ? "forwarded" : "not forwarded");
    return 0;
  });
  ASSERT_EQ(fromChild.hear(), "acquired");

  int stranger = connectTo(sock);
  ASSERT_GE(stranger, 0);
  ASSERT_EQ(send(stranger, "talvorn://evil", 14, MSG_NOSIGNAL), 14);
  shutdown(stranger, SHUT_WR);
  EXPECT_EQ(readUntilClosed(stranger, 5s), "") << "closed without an answer";
  close(stranger);
  int slowFd = connectTo(sock);
  ASSERT_GE(slowFd, 0);
  SlowSender slow(slowFd);
  std::this_thread::sleep_for(200ms);
  toChild.say("go");
  EXPECT_EQ(fromChild.hear(), "link talvorn://join/mine") << "nothing of the stranger's gets through";
  EXPECT_EQ(fromChild.hear(), "forwarded");
  EXPECT_TRUE(slow.droppedWithin(1s)) << "a stranger is dropped at once";
  toChild.say("stop");
  ASSERT_EQ(fromChild.hear(), "stopped");

  // The stranger takes the user's lock and socket name (only root can); the user's next start must not
  // hand its link over to it.
  int lock = open((theirs / "talvorn" / (channelFile + ".lock")).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  unlink(sock.c_str());
  int trap = listenAt(sock);
  ASSERT_GE(trap, 0);
  chmod(sock.c_str(), 0777);  // so that the user's start can connect and has only the uid to go by
  toChild.say("again");
  EXPECT_EQ(fromChild.hear(), "not acquired");
  EXPECT_EQ(fromChild.hear(), "not forwarded");
  pollfd p{trap, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  int c = accept(trap, nullptr, nullptr);
  EXPECT_EQ(readUntilClosed(c, 5s), "") << "the link never reaches a listener of another uid";
  close(c);
  close(trap);
  close(lock);
}

}  // namespace
}  // namespace talvorn
