#pragma once
// A file as the system knows it: opened without following a link at the end of its path, and told
// apart from whatever may be put under that path later by its identity on the disk. Implemented beside
// the other file functions of os.h (os_posix.cpp, os_win32.cpp), whose readers open files the same way.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/result.h"

namespace talvorn {

// Which file on which volume: the device and inode numbers, or the volume serial and file index.
struct fileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const fileIdentity&) const = default;
};

// A regular file open for reading.
class regularFile {
 public:
  // Opens `path` when it is a regular file itself: a link or reparse point at its end, a folder, a
  // pipe or a device is refused, and opening one never waits.
  static result<regularFile> open(const std::string& path);
  regularFile(regularFile&& o) noexcept
      : h_(std::exchange(o.h_, -1)), id_(o.id_), size_(o.size_), modified_(o.modified_) {}
  regularFile& operator=(regularFile&&) = delete;
  ~regularFile();

  fileIdentity identity() const { return id_; }
  std::uint64_t size() const { return size_; }
  std::chrono::sys_seconds modified() const { return modified_; }
  // Reads up to `n` bytes at `offset`; how many came, 0 at the end of the file or on an error.
  std::size_t readAt(std::uint64_t offset, char* buf, std::size_t n) const;

 private:
  regularFile(std::intptr_t h, fileIdentity id, std::uint64_t size, std::chrono::sys_seconds modified)
      : h_(h), id_(id), size_(size), modified_(modified) {}
  std::intptr_t h_;  // the descriptor or handle; -1 once moved from
  fileIdentity id_;
  std::uint64_t size_;
  std::chrono::sys_seconds modified_;
};

}  // namespace talvorn
