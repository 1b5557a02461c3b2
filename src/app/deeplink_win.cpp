/*
 * Makes the running executable the user's handler of `talvorn` links through registry entries, and
 * carries links between instances in WM_COPYDATA messages. sendLinkTo packs a link as
 * NUL-terminated UTF-16 under linkHandOffTag, and readCopyData checks the tag, size and pointer
 * before reading it back. A hand-off counts as taken only when the receiver answers 1.
 */
#include "app/deeplink_win.h"

#include "app/cmdline.h"
#include "base/os.h"
#include "base/utf16_win32.h"

namespace talvorn {
namespace {

// The byte count includes the terminating NUL, as REG_SZ needs, so the 11 units of "URL:TALVORN"
// are stored as 24 bytes. A null name sets the key's default value.
result<> setString(HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return fail("cannot open " + narrow(key));
  const LONG set = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  if (set != ERROR_SUCCESS) return fail("cannot write " + narrow(key));
  return {};
}

}  // namespace

result<> registerLinkScheme() {
  const std::string exe = exePath();
  if (exe.empty()) return fail("the program's path is unknown");
  // The quotes keep a path with spaces as one program name, and the open command adds the link
  // after it as a quoted "%1".
  const std::wstring quoted = L"\"" + widen(exe) + L"\"";
  const struct {
    const wchar_t *key, *name;
    std::wstring value;
  } entries[] = {
      {L"Software\\Classes\\talvorn", nullptr, L"URL:TALVORN"},
      {L"Software\\Classes\\talvorn", L"URL Protocol", L""},
      {L"Software\\Classes\\talvorn\\DefaultIcon", nullptr, quoted + L",0"},
      {L"Software\\Classes\\talvorn\\shell\\open\\command", nullptr, quoted + L" \"%1\""},
  };
  for (const auto& e : entries) TN_TRY(setString(HKEY_CURRENT_USER, e.key, e.name, e.value));
  return {};
}

std::optional<std::string> readCopyData(const COPYDATASTRUCT& c) {
  if (c.dwData != linkHandOffTag || c.cbData == 0 || c.cbData > linkHandOffLimit || !c.lpData)
    return std::nullopt;
  const auto* units = static_cast<const wchar_t*>(c.lpData);
  std::size_t n = 0;
  while (n < c.cbData / 2 && units[n] != 0) ++n;
  std::string link = narrow(std::wstring_view(units, n));
  // Any program on the desktop can send this message: only a link of the scheme goes on to the page.
  if (!link.empty() && !isLink(link)) return std::nullopt;
  return link;
}

bool sendLinkTo(HWND window, const std::string& link, DWORD limitMs) {
  std::wstring units = widen(link);
  COPYDATASTRUCT c{linkHandOffTag, static_cast<DWORD>((units.size() + 1) * sizeof(wchar_t)), units.data()};
  DWORD_PTR answer = 0;
  // A hung first instance must not hold this one for ever.
  return SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&c), SMTO_ABORTIFHUNG, limitMs,
                             &answer) != 0 &&
         answer == 1;
}

}  // namespace talvorn
