#include "base/settings.h"

#include <gtest/gtest.h>

namespace talvorn {
namespace {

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
  s.WinPos = winPos{-8, 10, 1312, 830, true};
  s.CertPins = {"b", "a"};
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
            "    \"b\",\n"
            "    \"a\"\n"
            "  ],\n"
            "  \"runAsAdmin\": true,\n"
            "  \"lang\": \"fa\",\n"
            "  \"net\": \"direct\"\n"
            "}");
  settings back;
  ASSERT_TRUE(decodeCfg(encodeCfg(s), back));
  EXPECT_EQ(back, s);
}

TEST(SettingsFile, Reading) {
  struct Case {
    const char* name;
    const char* json;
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
       R"({"winPos": {"l": 1, "T": 2, "R": 3, "B": 4, "max": true}, "certPins": ["x"]})",
       [] {
         settings s;
         s.WinPos = winPos{1, 2, 3, 4, true};
         s.CertPins = {"x"};
         return s;
       }},
  };
  for (const Case& c : cases) {
    settings s;
    decodeCfg(c.json, s);
    EXPECT_EQ(s, c.expect()) << c.name;
  }
  settings s;
  EXPECT_FALSE(decodeCfg("not json", s));
}

}  // namespace
}  // namespace talvorn
