/*
 * Reads a zip archive's end record and central directory into a list of entries, unpacks single
 * entries on request, and checks entry names before they become paths. open() finds the end record
 * in the file's tail and reads the whole directory. It refuses zip64 markers and archives past the
 * entry count or the summed unpacked size, and the stream stays open in the reader. extract() then
 * seeks through that stream to an entry's local header, copies or inflates its data, and checks
 * the size and CRC against the directory.
 */
#include "update/zip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/fspath.h"
#include "base/text.h"

namespace talvorn {
namespace fs = std::filesystem;

namespace {

// Little-endian unsigned value of `bytes` bytes (at most 4) starting at `at`; the caller checks
// the bounds. Example: bytes 34 12 with bytes=2 give 0x1234.
std::uint32_t le(const std::string& b, size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// Only the part before the first dot counts, lowercased and stripped of trailing spaces, so any
// extension is ignored. Example: "Com1 .txt" becomes "com1" and matches.
bool deviceName(std::string element) {
  element = toLower(element.substr(0, element.find('.')));
  while (!element.empty() && element.back() == ' ') element.pop_back();
  static const char* const devices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const char* d : devices)
    if (element == d) return true;
  return element.size() == 4 && (element.rfind("com", 0) == 0 || element.rfind("lpt", 0) == 0) &&
         element[3] >= '0' && element[3] <= '9';
}

}  // namespace

bool safeEntryName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find_first_of("\\:") != std::string::npos ||
      name.find('\0') != std::string::npos)
    return false;
  // Checks element by element, so "a//b" fails on its empty element and "a/../b" on its "..".
  std::vector<std::string> elements = splitAll(name, '/');
  if (elements.back().empty()) elements.pop_back();  // a folder's trailing "/"
  for (const std::string& e : elements)
    if (e.empty() || e == "." || e == ".." || deviceName(e)) return false;
  return !elements.empty();
}

result<zipReader> zipReader::open(const std::string& path, const zipLimits& limits) {
  zipReader z;
  z.path_ = path;
  z.in_.open(u8path(path), std::ios::binary);
  if (!z.in_) return fail("cannot open " + path);
  z.in_.seekg(0, std::ios::end);
  // The file's size bounds both the tail read and the directory offsets read from it.
  const std::uint64_t fileSize = static_cast<std::uint64_t>(z.in_.tellg());
  // The end record is 22 bytes, followed by a comment of at most 65535.
  const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, 22 + 65535);
  std::string tail(tailSize, '\0');
  z.in_.seekg(static_cast<std::streamoff>(fileSize - tailSize));
  z.in_.read(tail.data(), static_cast<std::streamsize>(tailSize));
  // This check comes before the scan, so the start index tailSize - 22 cannot wrap below zero for
  // a file shorter than one end record.
  if (!z.in_ || tailSize < 22) return fail("not a zip archive");
  size_t end = std::string::npos;
  // Scans backwards from the last position where a whole 22-byte record fits, so the occurrence
  // nearest the end is taken.
  for (size_t i = tailSize - 22 + 1; i-- > 0;)
    if (le(tail, i, 4) == 0x06054b50) {
      end = i;
      break;
    }
  if (end == std::string::npos) return fail("not a zip archive");
  const std::uint32_t count = le(tail, end + 10, 2), dirSize = le(tail, end + 12, 4),
                      dirAt = le(tail, end + 16, 4);
  // All-ones values mean the real figures are in a zip64 record, which is not read.
  if (count == 0xffff || dirSize == 0xffffffff || dirAt == 0xffffffff)
    return fail("zip64 archives are not read");
  if (count > limits.maxEntries) return fail("too many entries in the archive");
  // Summed in 64 bits, so an offset near 4 GiB plus a size cannot wrap past the check.
  if (std::uint64_t{dirAt} + dirSize > fileSize) return fail("damaged zip archive");
  std::string dir(dirSize, '\0');
  z.in_.seekg(dirAt);
  z.in_.read(dir.data(), dirSize);
  if (!z.in_) return fail("damaged zip archive");

  std::uint64_t total = 0;
  // `at` walks fixed 46-byte headers, each followed by a name, an extra field and a comment; both
  // bounds are checked before any field is read.
  for (size_t at = 0, n = 0; n < count; ++n) {
    if (at + 46 > dir.size() || le(dir, at, 4) != 0x02014b50) return fail("damaged zip archive");
    const std::uint32_t nameLen = le(dir, at + 28, 2), extraLen = le(dir, at + 30, 2),
                        commentLen = le(dir, at + 32, 2);
    if (at + 46 + nameLen + extraLen + commentLen > dir.size()) return fail("damaged zip archive");
    zipEntry e;
    e.method = static_cast<std::uint16_t>(le(dir, at + 10, 2));
    e.crc = le(dir, at + 16, 4);
    e.packedSize = le(dir, at + 20, 4);
    e.size = le(dir, at + 24, 4);
    e.localHeader = le(dir, at + 42, 4);
    e.name = dir.substr(at + 46, nameLen);
    e.directory = !e.name.empty() && e.name.back() == '/';
    // Made on Unix: the high half of the external attributes is the file's mode.
    const std::uint32_t madeOn = le(dir, at + 5, 1), mode = le(dir, at + 38, 4) >> 16;
    // A zero mode carries no type, so the defaults stay: regular, and a folder only by its
    // trailing slash.
    if (madeOn == 3 && mode != 0) {
      // Example: mode 0120777, a symbolic link, gives type 0120000, so neither flag is set.
      const std::uint32_t type = mode & 0170000;
      e.directory = type == 0040000;
      e.regular = type == 0100000;
    }
    if (e.packedSize == 0xffffffff || e.size == 0xffffffff) return fail("zip64 archives are not read");
    // Sums the declared sizes; extract() never writes more than an entry's declared size, so this
    // limit bounds what the archive can unpack.
    total += e.size;
    if (total > limits.maxTotalSize) return fail("the archive unpacks to more than allowed");
    z.entries_.push_back(std::move(e));
    at += 46 + nameLen + extraLen + commentLen;
  }
  return z;
}

result<> zipReader::extract(const zipEntry& e, const std::string& target) {
  std::string local(30, '\0');
  // Clears any end-of-file or failure state left by an earlier extract, so the seek and read work.
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(e.localHeader));
  in_.read(local.data(), 30);
  if (!in_ || le(local, 0, 4) != 0x04034b50) return fail("damaged entry " + e.name);
  // The local header's own name and extra lengths decide where the data begins; they need not
  // equal the directory's.
  std::uint64_t dataAt = e.localHeader + 30 + le(local, 26, 2) + le(local, 28, 2);
  // Checked before the target is opened, so an unsupported entry leaves an existing target file
  // untouched.
  if (e.method != 0 && e.method != 8) return fail("unsupported compression in " + e.name);

  std::ofstream out(u8path(target), std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot create " + target);
  in_.seekg(static_cast<std::streamoff>(dataAt));

  z_stream zs{};
  // Negative window bits mean raw deflate data without a zlib header, as zip stores it.
  if (e.method == 8 && inflateInit2(&zs, -MAX_WBITS) != Z_OK) return fail("inflate failed");
  // Ends the inflater on every return below, but only if it was started.
  struct inflateEnd_ {
    z_stream& zs;
    bool on;
    ~inflateEnd_() {
      if (on) inflateEnd(&zs);
    }
  } cleanup{zs, e.method == 8};

  std::array<char, 1 << 16> packed, plain;
  std::uint64_t left = e.packedSize, written = 0;
  uLong crc = crc32(0, nullptr, 0);
  // Every output byte passes here. It is counted first, so output beyond the declared size is
  // refused before it is written, and then it is added to the CRC.
  const auto put = [&](const char* p, size_t n) {
    written += n;
    if (written > e.size) return false;  // more than the directory says: refuse
    crc = crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n));
    out.write(p, static_cast<std::streamsize>(n));
    return static_cast<bool>(out);
  };
  // Stored data has no stream end to wait for; deflated data must reach one.
  bool ended = e.method == 0;
  while (left > 0) {
    // Reads exactly packedSize bytes in total, 64 KiB at a time, so data past the entry is not
    // read.
    const size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, packed.size()));
    in_.read(packed.data(), static_cast<std::streamsize>(n));
    if (!in_) return fail("damaged entry " + e.name);
    left -= n;
    if (e.method == 0) {
      if (!put(packed.data(), n)) return fail("damaged entry " + e.name);
      continue;
    }
    zs.next_in = reinterpret_cast<Bytef*>(packed.data());
    zs.avail_in = static_cast<uInt>(n);
    // Inflates until the chunk is used up or the stream ends. Each round takes at most 64 KiB of
    // output, so a full buffer just leads to another round, and input after the stream end is
    // ignored.
    while (zs.avail_in > 0 && !ended) {
      zs.next_out = reinterpret_cast<Bytef*>(plain.data());
      zs.avail_out = static_cast<uInt>(plain.size());
      const int r = inflate(&zs, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END) return fail("damaged entry " + e.name);
      if (!put(plain.data(), plain.size() - zs.avail_out)) return fail("damaged entry " + e.name);
      ended = r == Z_STREAM_END;
    }
  }
  // What the last input left inside the inflater.
  while (!ended) {
    zs.next_out = reinterpret_cast<Bytef*>(plain.data());
    zs.avail_out = static_cast<uInt>(plain.size());
    const int r = inflate(&zs, Z_NO_FLUSH);
    // An error, or no progress possible, leaves `ended` false, and the check below then fails the
    // entry.
    if ((r != Z_OK && r != Z_STREAM_END) || !put(plain.data(), plain.size() - zs.avail_out)) break;
    ended = r == Z_STREAM_END;
  }
  // Example: a directory that says 1000 bytes with CRC c passes only if exactly 1000 bytes came
  // out and their CRC is c.
  if (!ended || written != e.size || crc != e.crc) return fail("damaged entry " + e.name);
  out.close();
  // Closing flushes buffered output, so a write error may show only here.
  if (!out) return fail("cannot write " + target);
  return {};
}

}  // namespace talvorn
