// The program's desktop entries (the link scheme's handler and the autostart entry) for a program whose
// folder name holds what the entry format must escape: written as the program writes them, then read and
// started by GLib as the desktop does.
#include <gio/gdesktopappinfo.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>

#include "app/deeplink_linux.h"
#include "base/autostart.h"
#include "base/desktopentry_linux.h"
#include "base/os.h"
#include "base/text.h"

extern char** environ;

namespace talvorn {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A copy of this test program that finds TALVORN_ENTRY_ROLE set plays one part and ends before any test
// runs, telling the outcome in the file $TALVORN_ENTRY_OUT, one piece after each NUL. "write": it writes
// its two desktop entries as the program does (at start, and from the tray menu); "probe": the arguments
// it was started with.
[[maybe_unused]] const bool playedARole = [] {
  const char* role = std::getenv("TALVORN_ENTRY_ROLE");
  const char* out = std::getenv("TALVORN_ENTRY_OUT");
  if (!role || !out) return false;
  std::string told;
  if (std::string_view(role) == "write") {
    auto links = registerLinkScheme();
    auto autostart = platformAutostart()->set(true);
    told = (links ? std::string("ok") : links.error()) + '\0' + (autostart ? "ok" : autostart.error()) + '\0';
  } else {
    told = slurp("/proc/self/cmdline");
  }
  std::ofstream(out, std::ios::binary) << told;
  _exit(0);
}();

std::vector<std::string> pieces(const std::string& told) {
  std::vector<std::string> all = splitAll(told, '\0');
  all.pop_back();  // after the last NUL
  return all;
}

class DesktopEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("talvorn-entries-" + std::to_string(std::random_device{}()));
    fs::create_directories(base);
    setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  // This test program as "talvorn" in a new folder `name` of the test's own.
  fs::path install(const std::string& name) {
    const fs::path exe = base / name / "talvorn";
    fs::create_directories(exe.parent_path());
    std::error_code ec;
    fs::create_hard_link(exePath(), exe, ec);
    if (ec) fs::copy_file(exePath(), exe);
    return exe;
  }

  // Runs `exe` in the role "write": the outcome of the link scheme's entry and of the autostart entry.
  std::vector<std::string> write(const fs::path& exe) {
    const fs::path out = base / "written";
    std::vector<std::string> env{"TALVORN_ENTRY_ROLE=write", "TALVORN_ENTRY_OUT=" + out.string()};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return {"<not started>"};
    waitpid(pid, nullptr, 0);
    return pieces(slurp(out));
  }

  // Starts the entry `file` with `uris` as the desktop does: the arguments the program was started with.
  std::vector<std::string> launch(const fs::path& file, const std::vector<std::string>& uris) {
    const fs::path out = base / "probed";
    fs::remove(out);
    GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(file.c_str());
    if (!app) return {"<not a desktop entry>"};
    GAppLaunchContext* context = g_app_launch_context_new();
    g_app_launch_context_setenv(context, "TALVORN_ENTRY_ROLE", "probe");
    g_app_launch_context_setenv(context, "TALVORN_ENTRY_OUT", out.c_str());
    GList* list = nullptr;
    for (const auto& u : uris) list = g_list_append(list, const_cast<char*>(u.c_str()));
    GPid pid = 0;
    GError* error = nullptr;
    const bool started = g_desktop_app_info_launch_uris_as_manager(
        app, list, context, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
        [](GDesktopAppInfo*, GPid p, gpointer data) { *static_cast<GPid*>(data) = p; }, &pid, &error);
    std::string why = error ? error->message : "";
    g_clear_error(&error);
    g_list_free(list);
    g_object_unref(context);
    g_object_unref(app);
    if (!started || pid <= 0) return {"<not started: " + why + ">"};
    waitpid(pid, nullptr, 0);
    return pieces(slurp(out));
  }

  fs::path base;
};

// The Exec value of the entry `file` as GLib reads it: its key-file escapes and its quoting undone.
std::vector<std::string> execWords(const fs::path& file) {
  GKeyFile* keys = g_key_file_new();
  std::vector<std::string> words;
  if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr))
      for (gchar** a = argv; *a; ++a) words.emplace_back(*a);
    g_strfreev(argv);
    g_free(exec);
  }
  g_key_file_free(keys);
  return words;
}

// A line break in the folder's name would add lines of its own to the entries (a group or another key):
// such a path is refused and nothing is written. Quotes, backslashes, dollars, backticks and spaces are
// escaped: the desktop starts exactly this program with exactly the link. A percent is doubled, so that
// it is no field code (GLib then refuses the scheme's entry: it looks for the program under the doubled
// name; the refusal is the registration's error).
TEST_F(DesktopEntries, ProgramFolderNamesAreEscapedOrRefused) {
  const fs::path schemeEntry = base / "data" / "applications" / "talvorn.desktop";
  const fs::path autostartEntry = base / "config" / "autostart" / "talvorn.desktop";

  const fs::path broken = install("line\nbreak \"q\" \\b $HOME 100% x");
  std::vector<std::string> told = write(broken);
  ASSERT_EQ(told.size(), 2u);
  for (const auto& t : told) EXPECT_NE(t.find("control character"), std::string::npos) << t;
  EXPECT_FALSE(fs::exists(schemeEntry));
  EXPECT_FALSE(fs::exists(autostartEntry));

  const fs::path odd = install("dir \"q\" \\b\\\\ $HOME `id` 'a' \xc3\xa9");
  EXPECT_EQ(write(odd), (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(launch(schemeEntry, {"talvorn://join/AbC"}),
            (std::vector<std::string>{odd.string(), "talvorn://join/AbC"}))
      << slurp(schemeEntry);
  EXPECT_EQ(launch(autostartEntry, {}), (std::vector<std::string>{odd.string(), "--tray"}))
      << slurp(autostartEntry);

  const fs::path percent = install("100% %u $x");
  (void)write(percent);
  std::string doubled = percent.string();
  for (size_t at = 0; (at = doubled.find('%', at)) != std::string::npos; at += 2) doubled.insert(at, "%");
  EXPECT_EQ(execWords(autostartEntry), (std::vector<std::string>{doubled, "--tray"}))
      << slurp(autostartEntry);
  EXPECT_EQ(execWords(schemeEntry), (std::vector<std::string>{doubled, "%u"})) << slurp(schemeEntry);
}

TEST(DesktopEntry, ValuesTheFormatCannotHoldAreRefused) {
  for (const char* value : {"a\tb", "a\rb", "a\x7f", "a\xc2\x85", "a\xff"})
    EXPECT_FALSE(desktopEntry({{"Name", "x"}, {"Exec", value}}).ok()) << value;
  EXPECT_EQ(*desktopEntry({{"Name", " a\\b \xc3\xa9"}}), "[Desktop Entry]\nName=\\sa\\\\b \xc3\xa9\n");
  // No Exec program may hold an equals sign.
  EXPECT_FALSE(desktopExecProgram("/opt/a=b/talvorn").ok());
}

}  // namespace
}  // namespace talvorn
