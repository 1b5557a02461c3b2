#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/os.h"
#include "base/program.h"
#include "base/settings.h"
#include "base/shell.h"
#include "base/text.h"
#include "programdir.h"
#include "testkey.h"
#include "update/crypto.h"
#include "update/updater.h"
#include "update/version.h"

namespace talvorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(Base64, OnlyTheStrictStandardForm) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", unhex("fbffbf")},
      {"Zg", std::nullopt},        // padding missing
      {"Zg=", std::nullopt},       // length not a multiple of 4
      {"Zh==", std::nullopt},      // spare bits set
      {"Zm9=", std::nullopt},      // spare bits set
      {"Z===", std::nullopt},      // one character cannot end a group
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"Zm9v\n", std::nullopt},    // white space is the caller's to trim
      {"-_-_", std::nullopt},      // URL-safe alphabet
      {"Zm=v", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64Decode(in), out) << in;
}

// RFC 8032, section 7.1, tests 1 to 3: secret key, public key, message, signature.
TEST(Ed25519, RfcVectorsVerifyAndSignDeterministically) {
  struct vector {
    const char *secret, *pub, *message, *signature;
  };
  const vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c1"
       "5e9716ed28dc027beceea1ec40a"},
  };
  for (const vector& v : vectors) {
    auto key = ed25519KeyFrom(testkey::base64(unhex(v.pub)));
    ASSERT_TRUE(key);
    const std::string message = unhex(v.message), signature = unhex(v.signature);
    EXPECT_EQ(testkey::sign(message, unhex(v.secret)), signature) << v.pub;
    EXPECT_TRUE(ed25519Valid(*key, signature, message)) << v.pub;
    EXPECT_FALSE(ed25519Valid(*key, signature, message + "x")) << v.pub;
    std::string flipped = signature;
    flipped[5] = static_cast<char>(flipped[5] ^ 1);
    EXPECT_FALSE(ed25519Valid(*key, flipped, message)) << v.pub;
  }
}

TEST(SignatureFile, TrimmedBase64OfSixtyFourBytesUnderAThirtyTwoByteKey) {
  const std::string file = "the program's bytes";
  const std::string sig = testkey::sign(file);
  const auto key = ed25519KeyFrom(testkey::publicBase64);
  ASSERT_TRUE(key);
  const std::pair<std::string, bool> cases[] = {
      {testkey::base64(sig), true},
      {testkey::base64(sig) + "\r\n", true},
      {"  " + testkey::base64(sig) + "\n\n", true},
      {testkey::base64(sig.substr(0, 63)), false},
      {testkey::base64(sig + "x"), false},
      {"not base64 at all", false},
      {testkey::base64(sig) + std::string(5000, ' ') + "x", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(signatureValid(key, text, file), valid) << text;
  EXPECT_FALSE(signatureValid(key, testkey::base64(sig), file + " "));
  EXPECT_FALSE(signatureValid(std::nullopt, testkey::base64(sig), file));
  EXPECT_FALSE(ed25519KeyFrom(testkey::base64(std::string(31, 'k'))));
  EXPECT_FALSE(ed25519KeyFrom(testkey::base64(std::string(33, 'k'))));
  EXPECT_FALSE(ed25519KeyFrom(std::string(testkey::publicBase64) + "\n"));
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  sha256 empty;
  EXPECT_EQ(empty.hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  sha256 pieces;
  pieces.add("a");
  pieces.add("bc");
  EXPECT_EQ(pieces.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Version, ComponentsCompareAsNumbers) {
  struct Case {
    const char *a, *b;
    bool newer;
  };
  const Case cases[] = {
      {"2.6.43", "2.6.42", true},
      {"2.6.42", "2.6.42", false},
      {"2.6.42", "2.6.43", false},
      {"2.7", "2.6.42", true},
      {"2.10", "2.9.99", true},
      {"2.6.42.1", "2.6.42", true},
      {"2.6.42.0", "2.6.42", false},
      {"2.6.042", "2.6.42", false},
      {"v3.0", "2.6.42", false},
      {"3.x", "2.6.42", true},
      {"", "2.6.42", false},
      {"+3", "2", true},
      {"-1", "0", false},
      {"99999999999999999999", "9223372036854775806", true},
      {"99999999999999999999", "9223372036854775807", false},
  };
  for (const Case& c : cases) EXPECT_EQ(verNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  for (const char* ok : {"2.6.43", "10", "1.0.0.0"}) EXPECT_TRUE(plainVersion(ok)) << ok;
  for (const char* bad : {"", "..\\evil", "a:b", "2..3", ".", "..", "2.6.", "1/2", "2.6.43-beta"})
    EXPECT_FALSE(plainVersion(bad)) << bad;
}

TEST(ExecutableForm, VersionMarkAndKind) {
  EXPECT_EQ(buildVersion(std::string("xx\0talvorn-build-version=\0 talvorn-build-version=2.6.43\nyy", 58)),
            "2.6.43");
  EXPECT_EQ(buildVersion("talvorn-build-version=2.6.43"), std::nullopt) << "no line end";
  EXPECT_EQ(buildVersion("talvorn-build-version=../x\n"), std::nullopt);
  EXPECT_EQ(buildVersion("nothing here"), std::nullopt);

  std::string elf64 = std::string(
                          "\x7f"
                          "ELF\x02\x01\x01",
                          7) +
                      std::string(11, '\0') + std::string("\x3e\x00", 2);
  std::string arm = elf64;
  arm[18] = '\xb7';
  std::string elf32 = elf64;
  elf32[4] = '\x01';
  EXPECT_TRUE(sameExecutableForm(elf64, elf64 + "rest"));
  EXPECT_FALSE(sameExecutableForm(elf64, arm));
  EXPECT_FALSE(sameExecutableForm(elf64, elf32));
  EXPECT_FALSE(sameExecutableForm(elf64, "MZ" + std::string(30, '\0')));
  EXPECT_TRUE(sameExecutableForm("MZ\x90", "MZ rest"));
  EXPECT_FALSE(sameExecutableForm("MZ\x90", elf64));
  EXPECT_FALSE(sameExecutableForm("", ""));
}

// ---- The updater against a scripted server, a folder of the test's own and fake ports ----------

struct fakeServer {
  struct answer {
    int status = 200;
    std::string body;
    bool cut = false;  // the body goes on past the request's limit
  };
  std::mutex mu;
  std::map<std::string, answer> files;  // by path, without the query
  std::vector<std::string> asked;
  std::function<void()> onDownload;  // runs when the executable is fetched

  httpGetFn get() {
    return [this](const httpRequest& r) -> result<httpResponse> {
      const std::string path = r.url.substr(r.url.find('/', 8), r.url.find('?') - r.url.find('/', 8));
      answer a;
      {
        std::lock_guard lock(mu);
        asked.push_back(r.url);
        auto it = files.find(path);
        if (it == files.end()) return fail("connection refused");
        a = it->second;
      }
      if (path == "/download/TALVORN.exe" && onDownload) onDownload();
      httpResponse resp;
      resp.status = a.status;
      resp.statusLine = a.status == 200 ? "200 OK" : std::to_string(a.status) + " Not Found";
      const std::string_view body = std::string_view(a.body).substr(0, r.limit);
      resp.truncated = a.cut || body.size() < a.body.size();
      resp.received = body.size();
      if (r.sink && !body.empty() && !r.sink(body)) return fail("refused");
      return resp;
    };
  }
};

struct fakeShell final : Shell {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> boxes, questions;
  bool answer = true;
  bool holdQuestion = false;  // the question waits until cancelled
  void msgBox(const std::string& text) override {
    std::lock_guard lock(mu);
    boxes.push_back(text);
  }
  bool askYesNo(const std::string& text, const std::function<bool()>& cancelled) override {
    std::unique_lock lock(mu);
    questions.push_back(text);
    cv.notify_all();
    while (holdQuestion && !cancelled()) cv.wait_for(lock, 10ms);
    return holdQuestion ? false : answer;
  }
  result<> openURL(const std::string&) override { return {}; }
};

struct fakeProgram final : ProgramControl {
  std::atomic<int> restarts{0};
  void quit() override {}
  bool quitting() const override { return false; }
  result<> restartSelf(const std::vector<std::string>&) override {
    ++restarts;
    return {};
  }
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(cfgMu);
      cfg = settings{};
    }
    // The running program: the first bytes of this test's own executable, so the kind matches on
    // every platform.
    std::ifstream self(fs::u8path(exePath()), std::ios::binary);
    head.resize(64);
    self.read(head.data(), 64);
    std::ofstream(exe, std::ios::binary) << head << "the running build";
  }

  // A build of `version`, 1 MiB and a little more, offered with a valid signature unless told.
  void offer(const std::string& version, const std::string& manifestVersion = "") {
    build = head + std::string(versionMarkPrefix) + version + "\n" + std::string(minExecutableBytes, 'b');
    server.files["/download/desktop.json"] = {
        200, R"({"version":")" + (manifestVersion.empty() ? version : manifestVersion) + R"("})"};
    server.files["/download/TALVORN.exe"] = {200, build};
    server.files["/download/TALVORN.exe.sig"] = {200, testkey::base64(testkey::sign(build)) + "\n"};
  }

  updater& make() {
    u = std::make_unique<updater>(updatePorts{
        server.get(), [] { return std::string("https://up.test/"); }, shell, program, exe.string(), "2.6.42",
        ed25519KeyFrom(testkey::publicBase64), [] { return std::int64_t{1700000000}; }, 20ms, 1h, 5ms});
    return *u;
  }

  void expectUntouched() {
    EXPECT_EQ(readAll(exe), head + "the running build");
    EXPECT_FALSE(fs::exists(exe.string() + ".new"));
    EXPECT_EQ(program.restarts, 0);
  }

  ownProgramDir dir{"talvorn-update"};
  fs::path exe = dir.path() / "talvorn";
  std::string head, build;
  fakeServer server;
  fakeShell shell;
  fakeProgram program;
  std::unique_ptr<updater> u;
};

TEST_F(Updater, NewerSignedBuildIsSwappedInAndTheProgramRestarts) {
  offer("2.6.43");
  EXPECT_EQ(make().check(true), "ok");
  EXPECT_EQ(readAll(exe), build);
  EXPECT_EQ(readAll(exe.string() + ".old"), head + "the running build");
  EXPECT_FALSE(fs::exists(exe.string() + ".new"));
  EXPECT_EQ(program.restarts, 1);
  EXPECT_TRUE(shell.questions.empty()) << "the page's check asks nothing";
  for (const auto& url : server.asked) EXPECT_THAT(url, HasSubstr("https://up.test/download/")) << url;
  EXPECT_THAT(server.asked.front(), ::testing::EndsWith("/download/desktop.json?t=1700000000"));
}

TEST_F(Updater, ManifestDecidesWhetherThereIsAnythingToDo) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":"2.6.42"})", "latest"},
      {R"({"version":"2.6.41"})", "latest"},
      {R"({"Version":"2.6.42"})", "latest"},
      {"not json", "error"},
      {R"({"version":2.7})", "error"},
      {R"({"other":"2.7"})", "error"},
      {R"(["2.7"])", "error"},
  };
  make();
  for (const auto& [body, outcome] : cases) {
    server.files["/download/desktop.json"] = {200, body};
    EXPECT_EQ(u->check(true), outcome) << body;
  }
  server.files.clear();
  EXPECT_EQ(u->check(true), "error") << "no server";
  EXPECT_TRUE(shell.boxes.empty()) << "a failed version request shows no box";
  expectUntouched();
}

TEST_F(Updater, EveryBadDownloadLeavesTheRunningProgramAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(fakeServer&, const std::string& build)> spoil;
    std::string text;
  };
  const std::string incomplete = "The downloaded file was incomplete";
  const std::string invalid = "The update's signature is not valid; it was not installed";
  const Case cases[] = {
      {"missing", [](fakeServer& s, auto&) { s.files["/download/TALVORN.exe"].status = 404; },
       "Download failed (404 Not Found)"},
      {"unreachable", [](fakeServer& s, auto&) { s.files.erase("/download/TALVORN.exe"); },
       "Download failed"},
      {"small",
       [](fakeServer& s, auto& b) { s.files["/download/TALVORN.exe"].body = b.substr(0, 500 << 10); },
       incomplete},
      {"other kind",
       [](fakeServer& s, auto& b) { s.files["/download/TALVORN.exe"].body = "XX" + b.substr(2); },
       incomplete},
      {"too large",
       [](fakeServer& s, auto& b) {
         s.files["/download/TALVORN.exe"].body = b + std::string(maxExecutableBytes, 'x');
       },
       incomplete},
      {"changed", [](fakeServer& s, auto& b) { s.files["/download/TALVORN.exe"].body = b + "x"; }, invalid},
      {"not base64", [](fakeServer& s, auto&) { s.files["/download/TALVORN.exe.sig"].body = "%%%"; },
       invalid},
      {"not signed yet", [](fakeServer& s, auto&) { s.files["/download/TALVORN.exe.sig"].status = 404; },
       "The update isn't signed yet — try again in a few minutes"},
      {"signature unreachable", [](fakeServer& s, auto&) { s.files.erase("/download/TALVORN.exe.sig"); },
       "Couldn't download the update signature"},
  };
  for (const Case& c : cases) {
    offer("2.6.43");
    c.spoil(server, build);
    shell.boxes.clear();
    EXPECT_EQ(make().check(true), "error") << c.name;
    EXPECT_THAT(shell.boxes, ElementsAre("Update failed: " + c.text)) << c.name;
    expectUntouched();
  }
  EXPECT_THAT(dir.logMessages(), ::testing::Contains("update refused: " + invalid));
}

// The signature covers the bytes, not their age: an older signed build announced as new is refused.
TEST_F(Updater, OlderSignedBuildOfferedAgainIsRefused) {
  offer("2.6.41", "2.6.50");
  EXPECT_EQ(make().check(true), "error");
  const std::string text = "The update is not newer than this version; it was not installed";
  EXPECT_THAT(shell.boxes, ElementsAre("Update failed: " + text));
  EXPECT_THAT(dir.logMessages(), ::testing::Contains("update refused: " + text + " (2.6.41)"));
  expectUntouched();
}

TEST_F(Updater, PersianTextsFollowTheSetting) {
  {
    std::lock_guard lock(cfgMu);
    cfg.Lang = "fa";
  }
  offer("2.6.43");
  server.files["/download/TALVORN.exe.sig"].status = 404;
  EXPECT_EQ(make().check(false), "error");
  EXPECT_THAT(shell.questions, ElementsAre("نسخهی جدید TALVORN (2.6.43) آماده است.\nالان آپدیت شود؟ (چند "
                                           "ثانیه طول میکشد و برنامه دوباره باز میشود)"));
  EXPECT_THAT(shell.boxes,
              ElementsAre("آپدیت انجام نشد: آپدیت هنوز امضا نشده — چند دقیقهی دیگر دوباره امتحان کنید"));
}

TEST_F(Updater, PeriodicCheckAsksAndNoOrAnEarlierPageChoiceMeansLater) {
  offer("2.6.43");
  shell.answer = false;
  EXPECT_EQ(make().check(false), "later");
  EXPECT_THAT(shell.questions,
              ElementsAre("A new TALVORN version (2.6.43) is ready.\nUpdate now? (takes a few "
                          "seconds, then the app reopens)"));
  u->asked();
  EXPECT_EQ(u->check(false), "later");
  EXPECT_EQ(shell.questions.size(), 1u) << "no question once the page decides";
  expectUntouched();
  shell.answer = true;
  EXPECT_EQ(u->check(true), "ok") << "the page still installs";
}

TEST_F(Updater, OneCheckAtATimeAndStopEndsAQuestion) {
  offer("2.6.43");
  shell.holdQuestion = true;
  make();
  std::string first;
  std::thread periodic([&] { first = u->check(false); });
  {
    std::unique_lock lock(shell.mu);
    ASSERT_TRUE(shell.cv.wait_for(lock, 10s, [&] { return !shell.questions.empty(); }));
  }
  std::promise<std::string> page;
  u->checkForPage([&page](const std::string& outcome) { page.set_value(outcome); });
  EXPECT_EQ(page.get_future().get(), "busy");
  u->stop();  // the program ends while the question is open
  periodic.join();
  EXPECT_EQ(first, "later");
  expectUntouched();
}

TEST_F(Updater, FolderThatCannotBeWrittenIsLeftToThePackageManager) {
  offer("2.6.43");
  exe = dir.path() / "missing-folder" / "talvorn";  // nothing can be created beside it
  EXPECT_EQ(make().check(false), "later");
  EXPECT_TRUE(shell.questions.empty());
  EXPECT_EQ(u->check(true), "error");
  EXPECT_THAT(shell.boxes, ElementsAre("This installation is updated by the system's package manager"));
  EXPECT_THAT(
      dir.logMessages(),
      ::testing::Contains("update 2.6.43 found; this installation is updated by its package manager"));
  EXPECT_EQ(server.asked.size(), 2u) << "only the manifests were fetched";
}

// The new file cannot take the running one's place once that one has moved aside: it comes back.
TEST_F(Updater, ASwapThatFailsHalfwayPutsTheRunningProgramBack) {
  offer("2.6.43");
  const std::string fresh = exe.string() + ".new";
  std::vector<std::pair<std::string, std::string>> renames;
  u = std::make_unique<updater>(updatePorts{
      server.get(), [] { return std::string("https://up.test/"); }, shell, program, exe.string(), "2.6.42",
      ed25519KeyFrom(testkey::publicBase64), [] { return std::int64_t{1700000000}; }, 20ms, 1h, 5ms,
      [&renames, fresh](const std::string& from, const std::string& to) -> result<> {
        renames.emplace_back(from, to);
        if (from == fresh) return fail("cannot rename " + from + ": busy");
        return renameDurable(from, to);
      }});
  EXPECT_EQ(u->check(true), "error");
  EXPECT_THAT(shell.boxes, ElementsAre("Update failed: Couldn't replace the file"));
  ASSERT_EQ(renames.size(), 3u) << "aside, in, and back";
  EXPECT_EQ(renames[2], std::make_pair(exe.string() + ".old", exe.string()));
  EXPECT_EQ(readAll(exe), head + "the running build");
  EXPECT_FALSE(fs::exists(exe.string() + ".old"));
  EXPECT_EQ(program.restarts, 0);
}

TEST_F(Updater, StartRemovesThePreviousExecutableAndChecksAfterTheFirstWait) {
  std::ofstream(exe.string() + ".old") << "previous";
  offer("2.6.42");
  make().start();
  const auto checked = [this] {
    std::lock_guard lock(server.mu);
    return server.asked.size();
  };
  for (auto end = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < end && (fs::exists(exe.string() + ".old") || checked() == 0);)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(exe.string() + ".old"));
  EXPECT_EQ(checked(), 1u);
}

}  // namespace
}  // namespace talvorn
