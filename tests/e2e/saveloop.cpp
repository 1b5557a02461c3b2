// Saves the settings in a tight loop, each time with different content and length, so that a test can
// kill it at any moment and check that desktop.json still parses. Prints "saving" once the first save
// is done. Usage: saveloop FOLDER
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/settings.h"

int main(int argc, char** argv) {
  using namespace talvorn;
  if (argc != 2) {
    std::fputs("usage: saveloop FOLDER\n", stderr);
    return 2;
  }
  {
    std::lock_guard lock(cfgMu);
    cfgPath = (std::filesystem::path(argv[1]) / "desktop.json").string();
  }
  for (unsigned long i = 0;; ++i) {
    {
      std::lock_guard lock(cfgMu);
      cfg.LastIP = "10.0." + std::to_string(i % 256) + "." + std::to_string(i % 7);
      cfg.LowMode = i % 2;
      cfg.CacheMB = static_cast<std::int64_t>(i % 3) * 1000;
      cfg.Lang = std::string(i % 40, 'x');
      std::lock_guard pins(pinMu);
      cfg.CertPins.assign(i % 5, "sha256/" + std::string(44, static_cast<char>('a' + i % 26)));
    }
    (void)saveCfg();
    if (i == 0) {
      std::puts("saving");
      std::fflush(stdout);
    }
  }
}
