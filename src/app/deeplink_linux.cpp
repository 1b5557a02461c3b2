#include "app/deeplink_linux.h"

#include <gio/gdesktopappinfo.h>

#include "base/desktopentry_linux.h"
#include "base/fspath.h"
#include "base/os.h"

namespace talvorn {

result<> registerLinkScheme() {
  const std::string exe = exePath();
  if (exe.empty()) return fail("the program's path is unknown");
  auto program = desktopExecProgram(exe);
  if (!program) return fail(program.error());
  auto entry = desktopEntry({{"Type", "Application"},
                             {"Name", "TALVORN"},
                             {"Exec", *program + " %u"},
                             {"NoDisplay", "true"},
                             {"Terminal", "false"},
                             {"MimeType", "x-scheme-handler/talvorn;"}});
  if (!entry) return fail(entry.error());
  // GLib's own idea of the data home, so that the lookup below finds the entry where it was written.
  const auto dir = u8path(g_get_user_data_dir()) / "applications";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  TN_TRY(writeFileAtomic(u8str(dir / "talvorn.desktop"), *entry));

  // By its id: an entry taken from a file name has none, and GLib would save a copy under a new name.
  GDesktopAppInfo* app = g_desktop_app_info_new("talvorn.desktop");
  if (!app) return fail("the desktop entry cannot be read back");
  GError* error = nullptr;
  const bool chosen = g_app_info_set_as_default_for_type(G_APP_INFO(app), "x-scheme-handler/talvorn", &error);
  g_object_unref(app);
  if (chosen) return {};
  std::string why = error ? error->message : "unknown error";
  g_clear_error(&error);
  return fail("cannot become the handler of talvorn links: " + why);
}

}  // namespace talvorn
