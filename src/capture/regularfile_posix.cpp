/*
 * Opens a path as a regular file without following a final link. It records the device and inode
 * as its identity, with the size and modification time. Reads go through pread at given offsets,
 * so no file position is shared.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "capture/regularfile.h"

namespace talvorn {

result<regularFile> regularFile::open(const std::string& path) {
  // O_NOFOLLOW refuses a link at the end; O_NONBLOCK keeps a pipe from holding the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + path + ": " + std::strerror(errno));
  struct stat st;
  // Anything opened that is not a regular file, such as a pipe, device or folder, is closed again
  // and refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(path + " is not a regular file");
  }
  return regularFile(fd, {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                     static_cast<std::uint64_t>(st.st_size),
                     std::chrono::sys_seconds(std::chrono::seconds(st.st_mtime)));
}

regularFile::~regularFile() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
}

std::size_t regularFile::readAt(std::uint64_t offset, char* buf, std::size_t n) const {
  ssize_t r;
  // Retried when a signal interrupts it; an error and the end of the file both give 0.
  do r = ::pread(static_cast<int>(h_), buf, n, static_cast<off_t>(offset));
  while (r < 0 && errno == EINTR);
  return r > 0 ? static_cast<std::size_t>(r) : 0;
}

}  // namespace talvorn
