#include <windows.h>

#include <system_error>

#include "base/utf16_win32.h"
#include "capture/regularfile.h"

namespace talvorn {
namespace {

std::string lastError() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category()).message();
}

std::uint64_t wide(DWORD high, DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

}  // namespace

result<regularFile> regularFile::open(const std::string& path) {
  // A link or junction opens as itself and is refused below; a folder does not open without backup
  // semantics. Others may still rename or delete the file while it is read.
  HANDLE h =
      CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("cannot open " + path + ": " + lastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(h);
    return fail(path + " is not a regular file");
  }
  // FILETIME counts 100 ns steps from 1601; the system clock seconds from 1970.
  const std::uint64_t ticks = wide(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
  const auto modified = std::chrono::sys_seconds(
      std::chrono::seconds(static_cast<std::int64_t>(ticks / 10000000) - 11644473600LL));
  return regularFile(reinterpret_cast<std::intptr_t>(h),
                     {info.dwVolumeSerialNumber, wide(info.nFileIndexHigh, info.nFileIndexLow)},
                     wide(info.nFileSizeHigh, info.nFileSizeLow), modified);
}

regularFile::~regularFile() {
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
}

std::size_t regularFile::readAt(std::uint64_t offset, char* buf, std::size_t n) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  if (!ReadFile(reinterpret_cast<HANDLE>(h_), buf, want, &got, &at)) return 0;
  return got;
}

}  // namespace talvorn
