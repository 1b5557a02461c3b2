#pragma once
// Reading zip archives: the central directory, and stored or deflated entries unpacked into files.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "base/result.h"

namespace talvorn {

struct zipEntry {
  std::string name;  // as the archive writes it, "/" between elements
  bool directory = false;
  bool regular = true;  // false for a link or a special file recorded by a Unix archiver
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t packedSize = 0, size = 0, localHeader = 0;
};

// Limits an archive from the network is held to.
struct zipLimits {
  std::size_t maxEntries = 20000;
  std::uint64_t maxTotalSize = std::uint64_t{2} << 30;  // unpacked
};

class zipReader {
 public:
  // Reads the central directory of the archive at `path`; fails for what is not a zip archive, for
  // one past the limits, and for the 64-bit format (no runtime archive needs it).
  static result<zipReader> open(const std::string& path, const zipLimits& limits = {});

  const std::vector<zipEntry>& entries() const { return entries_; }
  // Writes the entry's content to `target` (created or emptied); fails on a damaged entry, a size or
  // CRC that does not match the directory, or a write error.
  result<> extract(const zipEntry& e, const std::string& target);

 private:
  std::string path_;
  std::ifstream in_;
  std::vector<zipEntry> entries_;
};

// Whether an entry's name is safe to put under a folder: relative, no "." or ".." elements, no
// backslash, colon or drive letter, no device name of Windows (CON, NUL, COM1... with any extension).
bool safeEntryName(const std::string& name);

}  // namespace talvorn
