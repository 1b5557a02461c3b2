/*
 * Starts the capture tool as a POSIX child: startChild forks and execs it with standard input from
 * /dev/null and its output and error on pipes, and learns of an exec failure through a
 * close-on-exec status pipe. posixChild owns the pid and the read ends; one mutex orders kill()
 * against reaping so a reused pid is never signalled, and only the first wait() caller reaps while
 * later callers sleep on the condition variable.
 */
#include "capture/screen/process_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace talvorn {

namespace {

std::size_t readSome(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    // Any error other than an interrupt reads as end of stream, returning 0.
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

class posixChild final : public childProcess {
 public:
  posixChild(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}
  // The child is reaped before its pipes close.
  ~posixChild() override {
    kill();
    wait();
    close(out_);
    close(err_);
  }

  std::size_t readOut(char* buf, std::size_t n) override { return readSome(out_, buf, n); }
  std::size_t readErr(char* buf, std::size_t n) override { return readSome(err_, buf, n); }

  void kill() override {
    // Under the lock that reaping takes: the id is never signalled once it may belong to another.
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  void wait() override {
    std::unique_lock lock(mu_);
    // Later callers block until the first one has reaped; waiting_ stays set, so calls after that
    // return at once.
    if (waiting_) return cv_.wait(lock, [this] { return reaped_; });
    waiting_ = true;
    lock.unlock();
    // Waits without reaping, so the id stays ours until the lock is held again.
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped, so its pid cannot be reused while kill() may still signal
    // it.
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    lock.lock();
    // Reaped under the lock, so no kill() falls between reaping and reaped_.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    cv_.notify_all();
  }

 private:
  const pid_t pid_;
  const int out_, err_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool reaped_ = false;
};

// Closes whatever ends were not handed over, so every early return closes all pipes.
struct fdPair {
  int r = -1, w = -1;
  ~fdPair() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
};

}  // namespace

result<std::unique_ptr<childProcess>> startChild(const std::string& exe,
                                                 const std::vector<std::string>& args) {
  fdPair out, err, status;
  int p[2];
  for (fdPair* f : {&out, &err, &status}) {
    if (pipe2(p, O_CLOEXEC) != 0) return fail(std::string("cannot make a pipe: ") + std::strerror(errno));
    f->r = p[0];
    f->w = p[1];
  }
  // A deeper pipe lets the encoder run ahead of a reader that pauses.
  (void)fcntl(out.r, F_SETPIPE_SZ, 1 << 20);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return fail(std::string("cannot open /dev/null: ") + std::strerror(errno));

  // argv is built before fork: the child must not allocate.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl sent no signal, so a changed parent pid means exit.
    if (getppid() != parent) _exit(127);
    // The dup2 copies on 0, 1 and 2 lack close-on-exec and survive exec.
    if (dup2(null, 0) < 0 || dup2(out.w, 1) < 0 || dup2(err.w, 2) < 0) _exit(127);
    // Descriptors some library opened without close-on-exec stay with us; the status pipe closes at exec.
    const unsigned keep = static_cast<unsigned>(status.w);
    // Closes every descriptor from 3 except status.w; the loop up to 65535 is the fallback when
    // close_range fails.
    if ((keep > 3 && syscall(SYS_close_range, 3u, keep - 1, 0u) != 0) ||
        syscall(SYS_close_range, keep + 1, ~0u, 0u) != 0)
      for (int fd = 3; fd < 65536; ++fd)
        if (fd != status.w) close(fd);
    execv(exe.c_str(), argv.data());
    const int e = errno;
    (void)!::write(status.w, &e, sizeof e);
    _exit(127);
  }
  // errno is saved before close() can change it.
  const int forkErr = errno;
  close(null);
  if (pid < 0) return fail(std::string("cannot start a process: ") + std::strerror(forkErr));
  // With the parent's write end closed, the read sees end of file when exec closes the child's
  // copy, meaning success.
  close(status.w);
  status.w = -1;
  int e = 0;
  // A whole errno means exec failed; the child has exited with 127 and is reaped here.
  if (readSome(status.r, reinterpret_cast<char*>(&e), sizeof e) == sizeof e) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail("cannot start " + exe + ": " + std::strerror(e));
  }
  auto child = std::make_unique<posixChild>(pid, std::exchange(out.r, -1), std::exchange(err.r, -1));
  return std::unique_ptr<childProcess>(std::move(child));
}

}  // namespace talvorn
