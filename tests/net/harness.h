#pragma once
// Real components on loopback for the network tests: a throwaway PKI made with openssl, local HTTPS
// servers (cpp-httplib), and proxy processes.
#include <httplib.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace talvorn::nettest {

namespace fs = std::filesystem;

// Mounts `file` over `target`, in the private mount namespace.
void bindOver(const fs::path& file, const fs::path& target);
// Gives the private loopback a second IPv4 address (127.x.y.z). A resolver that asks only for the
// address families the machine has (AI_ADDRCONFIG, as GLib's does) counts 127.0.0.1 alone as none, so a
// name from /etc/hosts would not resolve in a namespace without another address.
void addLoopbackAddress(const std::string& ip);
// A fresh folder under the temporary folder (mode 0700), removed with its content at the end.
class tempDir {
 public:
  explicit tempDir(const std::string& prefix);
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a shell command; throws with its output when it fails.
std::string sh(const std::string& cmd);
int freePort();

// A CA and server certificates in a folder.
class pki {
 public:
  explicit pki(fs::path dir);
  fs::path dir;
  std::string caFile() const { return (dir / "ca.pem").string(); }
  // Makes key `key` (once) and a certificate for `names` ("DNS:a,IP:b") signed by `ca` ("ca" or "ca2"),
  // valid from `from` (a faketime time text, "" for now) for `days`. Returns the base name.
  std::string issue(const std::string& name, const std::string& key, const std::string& names,
                    const std::string& ca = "ca", const std::string& from = "", int days = 365);
  // Makes an intermediate CA `name` signed by `ca`, valid as long as the roots. Returns the base name.
  std::string intermediate(const std::string& name, const std::string& ca = "ca");
  std::string cert(const std::string& name) const { return (dir / (name + ".pem")).string(); }
  std::string key(const std::string& k) const { return (dir / (k + ".key")).string(); }

 private:
  void makeCA(const std::string& ca);
  void makeKey(const std::string& k);
};

// An HTTPS server on 127.0.0.1 with a few fixed answers; it records who connected.
class server {
 public:
  server(const std::string& certFile, const std::string& keyFile);
  ~server();
  int port = 0;
  std::string origin(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port);
  }
  std::string lastPeer();

 private:
  httplib::SSLServer svr_;
  std::thread thread_;
  std::mutex mu_;
  std::string peer_;
};

// A listening socket that never answers.
class blackhole {
 public:
  blackhole();
  ~blackhole();
  int port = 0;

 private:
  int fd_ = -1;
};

// A child process, ended in the destructor.
class child {
 public:
  explicit child(std::vector<std::string> argv);
  ~child();
  pid_t pid = -1;
};

void waitForPort(int port);

}  // namespace talvorn::nettest
