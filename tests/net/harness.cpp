/*
 * Builds the loopback fixtures the network tests run against: a throwaway certificate authority
 * and server certificates made by running openssl through sh, HTTPS servers that give fixed
 * answers from a background thread, a listener that never replies, and spawned helper processes.
 * pki keeps every key, request, extension file and certificate in one folder. Its constructor
 * creates both roots, so issue and intermediate can sign at once. server, blackhole and child each
 * own a thread, socket or process that their destructors give back.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace talvorn::nettest {

void bindOver(const fs::path& file, const fs::path& target) {
  // MS_BIND with no filesystem type makes target show file's content until the mount namespace
  // ends.
  if (mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error("cannot mount " + file.string() + " over " + target.string() + ": " +
                             std::strerror(errno));
}

void addLoopbackAddress(const std::string& ip) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo:1", IFNAMSIZ - 1);  // an alias: the first address stays 127.0.0.1
  auto* a = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  a->sin_family = AF_INET;
  // Each step runs only if the one before succeeded; SIOCSIFADDR on the alias name gives lo:1 this
  // address.
  bool ok = s >= 0 && inet_pton(AF_INET, ip.c_str(), &a->sin_addr) == 1 && ioctl(s, SIOCSIFADDR, &ifr) == 0;
  // errno is saved here because close could overwrite it before the message is built.
  int err = errno;
  if (s >= 0) close(s);
  if (!ok) throw std::runtime_error("cannot add " + ip + " to the loopback: " + std::strerror(err));
}

tempDir::tempDir(const std::string& prefix) {
  // mkdtemp replaces the six trailing X characters in place, so the template must be a writable
  // string, e.g. prefix "talvorn-net" gives a folder such as talvorn-net-a1B2c3.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  path_ = tmpl;
}

tempDir::~tempDir() {
  // The error_code overload keeps a failing removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string sh(const std::string& cmd) {
  std::string out;
  // Stderr joins the pipe so a thrown message carries the command's diagnostics.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) throw std::runtime_error("popen: " + cmd);
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose returns the wait status, so a nonzero exit code or a death by signal both count as
  // failure.
  int rc = pclose(p);
  if (rc != 0) throw std::runtime_error(cmd + " failed:\n" + out);
  return out;
}

// Port 0 lets the kernel pick a free port, read back with getsockname; the socket is closed before
// returning, so the port is only likely to stay free until a helper binds it.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void waitForPort(int port) {
  // Up to 200 tries 20 ms apart, about four seconds of sleeping, before giving up.
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("nothing listens on port " + std::to_string(port));
}

pki::pki(fs::path d) : dir(std::move(d)) {
  fs::create_directories(dir);
  makeCA("ca");
  makeCA("ca2");
}

void pki::makeKey(const std::string& k) {
  // An existing key is reused, so several certificates can share one key, such as k1, and with it
  // one pin.
  if (fs::exists(key(k))) return;
  sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + key(k) + "'");
}

void pki::makeCA(const std::string& ca) {
  makeKey(ca);
  // Valid since long before the expired server certificate, as real roots are.
  sh("faketime '2019-01-01 00:00:00' openssl req -x509 -new -key '" + key(ca) + "' -out '" +
     (dir / (ca + ".pem")).string() + "' -days 7300 -subj '/CN=Throwaway " + ca +
     "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

std::string pki::intermediate(const std::string& name, const std::string& ca) {
  makeKey(name);
  fs::path ext = dir / (name + ".ext"), csr = dir / (name + ".csr");
  // CA:TRUE with keyCertSign lets this certificate sign others, which makes it an intermediate
  // rather than a leaf.
  std::ofstream(ext) << "[v3]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
  sh("openssl req -new -key '" + key(name) + "' -subj '/CN=Throwaway " + name + "' -out '" + csr.string() +
     "'");
  // The serial is the name's hash shifted right by two, which keeps it positive; each name gets
  // the same serial every time.
  sh("faketime '2019-01-01 00:00:00' openssl x509 -req -in '" + csr.string() + "' -CA '" +
     (dir / (ca + ".pem")).string() + "' -CAkey '" + key(ca) + "' -set_serial " +
     std::to_string(std::hash<std::string>{}(name) >> 2) + " -days 7300 -extfile '" + ext.string() +
     "' -extensions v3 -out '" + cert(name) + "'");
  return name;
}

std::string pki::issue(const std::string& name, const std::string& k, const std::string& names,
                       const std::string& ca, const std::string& from, int days) {
  makeKey(k);
  fs::path ext = dir / (name + ".ext"), csr = dir / (name + ".csr");
  std::ofstream(ext) << "[v3]\nsubjectAltName=" << names
                     << "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
  sh("openssl req -new -key '" + key(k) + "' -subj '/CN=" + name + "' -out '" + csr.string() + "'");
  // An empty from signs now; otherwise faketime backdates the signing, e.g. from 2020-01-01 with
  // days 30 gives a certificate that ended in early 2020.
  std::string signer = from.empty() ? "" : "faketime '" + from + "' ";
  sh(signer + "openssl x509 -req -in '" + csr.string() + "' -CA '" + (dir / (ca + ".pem")).string() +
     "' -CAkey '" + key(ca) + "' -set_serial " + std::to_string(std::hash<std::string>{}(name) >> 2) +
     " -days " + std::to_string(days) + " -extfile '" + ext.string() + "' -extensions v3 -out '" +
     cert(name) + "'");
  return name;
}

server::server(const std::string& certFile, const std::string& keyFile)
    : svr_(certFile.c_str(), keyFile.c_str()) {
  // Handlers run on the server's worker threads while lastPeer runs on the test thread, hence the
  // lock.
  auto note = [this](const httplib::Request& rq) {
    std::lock_guard lock(mu_);
    peer_ = rq.remote_addr;
  };
  svr_.Get("/", [note](const httplib::Request& rq, httplib::Response& r) {
    note(rq);
    r.set_content("ok", "text/plain");
  });
  svr_.Get("/big", [note](const httplib::Request& rq, httplib::Response& r) {
    note(rq);
    r.set_content(std::string(200000, 'x'), "application/octet-stream");
  });
  svr_.Get("/file", [note](const httplib::Request& rq, httplib::Response& r) {
    note(rq);
    // 3 << 20 is 3 MiB; byte i is i*7+3 truncated to char, e.g. 3, 10, 17 for the first three.
    std::string body(3 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + 3);
    r.set_content(body, "application/octet-stream");
  });
  svr_.Get("/r", [note](const httplib::Request& rq, httplib::Response& r) {
    note(rq);
    r.set_redirect("/big?from=r", 302);
  });
  // This route records no peer and redirects to itself without end.
  svr_.Get("/loop", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/loop", 307); });
  svr_.Get("/missing", [note](const httplib::Request& rq, httplib::Response& r) {
    note(rq);
    r.status = 404;
    r.set_content("gone", "text/plain");
  });
  // Binding first gives the port synchronously; listen_after_bind then blocks in the thread until
  // stop.
  port = svr_.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot listen for the test server");
  thread_ = std::thread([this] { svr_.listen_after_bind(); });
  waitForPort(port);
}

server::~server() {
  // stop must come first, or join would wait forever on the blocked listen.
  svr_.stop();
  thread_.join();
}

std::string server::lastPeer() {
  std::lock_guard lock(mu_);
  std::string p = peer_;
  // Clearing on read means each call reports only connections since the last one, and "" means
  // none.
  peer_.clear();
  return p;
}

blackhole::blackhole() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 again, but the socket stays open, so the port stays taken for the object's life.
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd_, 16);  // the kernel completes the handshake; nobody ever reads or answers
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
}

blackhole::~blackhole() {
  close(fd_);
}

child::child(std::vector<std::string> argv) {
  std::vector<char*> args;
  // The pointers point into argv, which the constructor owns by value, so they stay valid through
  // posix_spawnp.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  // posix_spawnp searches PATH for args[0] and returns its error code instead of setting errno.
  int rc = posix_spawnp(&pid, args[0], &quiet, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

child::~child() {
  if (pid > 0) {
    // SIGTERM then a blocking waitpid reaps the helper so no zombie is left.
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
  }
}

}  // namespace talvorn::nettest
