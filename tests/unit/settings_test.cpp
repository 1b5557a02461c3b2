/*
 * Tests how settings turn into JSON and back and how loading them shares locks. encodeCfg writes
 * keys in a fixed order, and some keys appear only when their fields are set. decodeCfg matches
 * keys in any letter case and skips values of the wrong type or shape, reading the rest. loadCfg
 * reads desktop.json under dataDir into the shared cfg while holding cfgMu, and it must also take
 * pinMu before writing the pins.
 */
#include "base/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/paths.h"

namespace talvorn {
namespace {

// With only the learned address set, nine keys come out; lang is written even when empty, while
// lowMode, cacheMb, winPos, certPins, runAsAdmin and net are left out.
TEST(SettingsFile, DefaultsWithLearnedAddressHaveNineKeysInOrder) {
  settings s;
  s.LastIP = "203.0.113.7";
  EXPECT_EQ(encodeCfg(s),
            "{\n"
            "  \"closeToTray\": true,\n"
            "  \"noGpu\": false,\n"
            "  \"autoSafe\": false,\n"
            "  \"trayHinted\": false,\n"
            "  \"startMin\": false,\n"
            "  \"gameDetect\": true,\n"
            "  \"autoIdle\": true,\n"
            "  \"lastIp\": \"203.0.113.7\",\n"
            "  \"lang\": \"\"\n"
            "}");
}

TEST(SettingsFile, EveryOptionalKeyInItsPlace) {
  settings s;
  s.LowMode = true;
  s.CacheMB = 512;
  // The placement is written as a nested object in the order L, T, R, B, Max.
  s.WinPos = winPos{-8, 10, 1312, 830, true};
  s.CertPins = {"LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=",
                "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="};
  s.RunAsAdmin = true;
  s.Lang = "fa";
  s.Net = "direct";
  EXPECT_EQ(encodeCfg(s),
            "{\n"
            "  \"closeToTray\": true,\n"
            "  \"noGpu\": false,\n"
            "  \"lowMode\": true,\n"
            "  \"autoSafe\": false,\n"
            "  \"trayHinted\": false,\n"
            "  \"startMin\": false,\n"
            "  \"gameDetect\": true,\n"
            "  \"autoIdle\": true,\n"
            "  \"lastIp\": \"\",\n"
            "  \"cacheMb\": 512,\n"
            "  \"winPos\": {\n"
            "    \"L\": -8,\n"
            "    \"T\": 10,\n"
            "    \"R\": 1312,\n"
            "    \"B\": 830,\n"
            "    \"Max\": true\n"
            "  },\n"
            "  \"certPins\": [\n"
            "    \"LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=\",\n"
            "    \"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\"\n"
            "  ],\n"
            "  \"runAsAdmin\": true,\n"
            "  \"lang\": \"fa\",\n"
            "  \"net\": \"direct\"\n"
            "}");
  // Decoding the encoded text must give back settings equal to the original.
  settings back;
  ASSERT_TRUE(decodeCfg(encodeCfg(s), back));
  EXPECT_EQ(back, s);
}

TEST(SettingsFile, Reading) {
  struct Case {
    const char* name;
    const char* json;
    // A plain function pointer suffices because none of the lambdas captures anything.
    settings (*expect)();
  };
  const Case cases[] = {
      {"only noGpu keeps the true defaults", R"({"noGpu": true})",
       [] {
         settings s;
         s.NoGPU = true;
         return s;
       }},
      {"keys in any letter case", R"({"CLOSETOTRAY": false, "LastIP": "1.2.3.4", "CacheMB": 64})",
       [] {
         settings s;
         s.CloseToTray = false;
         s.LastIP = "1.2.3.4";
         s.CacheMB = 64;
         return s;
       }},
      {"wrong types keep the field, the rest is read",
       R"({"closeToTray": "no", "cacheMb": "big", "lastIp": 5, "certPins": [1], "winPos": 3, "startMin": true})",
       [] {
         settings s;
         s.StartMin = true;
         return s;
       }},
      {"unknown keys ignored", R"({"volume": 3, "lang": "fa"})",
       [] {
         settings s;
         s.Lang = "fa";
         return s;
       }},
      {"invalid JSON changes nothing", R"({"noGpu": true)", [] { return settings{}; }},
      {"placement and pins",
       R"({"winPos": {"l": 1, "T": 2, "R": 3, "B": 4, "max": true},
           "certPins": ["47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="]})",
       [] {
         settings s;
         s.WinPos = winPos{1, 2, 3, 4, true};
         s.CertPins = {"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="};
         return s;
       }},
      // Both reach the browser's argument text: anything but their own shape is dropped.
      {"malformed pins dropped",
       R"({"certPins": ["AAAA --remote-debugging-port=9222", "x",
                        "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFV=",
                        "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=",
                        "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU= --x"]})",
       [] {
         settings s;
         s.CertPins = {"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="};
         return s;
       }},
      {"an address that is not dotted IPv4 is not taken",
       R"({"lastIp": "1.2.3.4 --remote-debugging-port=9222"})", [] { return settings{}; }},
      {"short, octal and out-of-range forms are not taken",
       R"({"lastIp": "127.1", "LASTIP": "010.0.0.1", "lastip": "256.1.1.1"})", [] { return settings{}; }},
  };
  for (const Case& c : cases) {
    settings s;
    // The return value is ignored here; only the resulting fields are compared.
    decodeCfg(c.json, s);
    EXPECT_EQ(s, c.expect()) << c.name;
  }
  settings s;
  // Text that is not JSON at all makes decodeCfg report failure.
  EXPECT_FALSE(decodeCfg("not json", s));
}

// The pins are read under the pin lock alone (the certificate check on a worker), so loading them
// must hold that lock too: while a reader holds it, loadCfg waits inside the settings lock.
TEST(SettingsFile, LoadingTakesThePinLockForThePins) {
  using namespace std::chrono_literals;
  std::ofstream(std::filesystem::path(dataDir()) / "desktop.json")
      << R"({"certPins": ["47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ="]})";
  {
    std::lock_guard lock(cfgMu);
    // Clearing cfg first means any pins seen later can only have come from this load.
    cfg = settings{};
  }
  std::atomic<bool> loaded{false};
  // The pin lock is taken before the loader starts, so loadCfg must block once it reaches the
  // pins.
  std::unique_lock pins(pinMu);
  std::thread loader([&] {
    loadCfg();
    loaded = true;
  });
  // Waiting on the pin lock shows as the settings lock held for good.
  auto heldSince = std::chrono::steady_clock::now();
  // Each successful try_lock shows cfgMu was free and restarts the clock. If cfgMu stays taken for
  // more than 200 ms, the loader is taken to be parked on pinMu inside cfgMu, and the loop ends.
  // The 10 s limit bounds the wait if neither happens.
  for (auto until = heldSince + 10s; !loaded && std::chrono::steady_clock::now() < until;) {
    if (cfgMu.try_lock()) {
      cfgMu.unlock();
      heldSince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - heldSince > 200ms) {
      break;
    }
    std::this_thread::yield();
  }
  // Finishing while pinMu was held would mean the pins were stored without that lock.
  EXPECT_FALSE(loaded) << "the pins were written without the pin lock";
  EXPECT_TRUE(cfg.CertPins.empty());
  // Releasing the pin lock lets loadCfg finish, so the join cannot hang.
  pins.unlock();
  loader.join();
  std::lock_guard lock(cfgMu);
  // The pins arrive in file order.
  EXPECT_EQ(cfg.CertPins, (std::vector<std::string>{"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=",
                                                    "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ="}));
  // Resetting cfg leaves the shared settings at their defaults for later tests.
  cfg = settings{};
}

}  // namespace
}  // namespace talvorn
