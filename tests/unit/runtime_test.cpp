/*
 * Tests for the browser runtime updater: the check of zip entry names, zipReader, verifyWV2, which
 * compares a runtime folder with a signed file list, and runtimeRepair. runtimeRepair downloads an
 * archive, unpacks and verifies it, switches the current runtime and restarts the program. A small
 * zip writer built on zlib makes archives in memory. runtimeServer answers GET requests from a map
 * keyed by URL path and signs its file list with the test key. Each test runs in its own program
 * folder, whose start log the repair tests read back.
 */
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/program.h"
#include "base/text.h"
#include "programdir.h"
#include "testkey.h"
#include "update/crypto.h"
#include "update/runtime.h"
#include "update/zip.h"

namespace talvorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// ---- A small zip writer: stored or deflated entries, Unix modes ---------------------------------

struct entrySpec {
  std::string name, content;
  bool deflate = true;
  // Goes into the high 16 bits of the central directory's external attributes.
  std::uint32_t unixMode = 0;  // 0: not recorded
};

void put(std::string& out, std::uint32_t v, int bytes) {
  // Writes the low `bytes` bytes of v, least significant first, as zip headers require.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
}

std::string deflateRaw(const std::string& in) {
  z_stream zs{};
  // Negative window bits give raw deflate with no zlib header or trailer, the form a zip entry
  // stores.
  deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound sizes the buffer so one Z_FINISH call can finish; the string is then cut to
  // total_out.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Local headers and data go into body, central directory records into dir, then the end record
// points at dir. The CRC covers the unpacked content, while the packed size is that of data.
std::string makeZip(const std::vector<entrySpec>& entries) {
  std::string body, dir;
  for (const entrySpec& e : entries) {
    const std::string data = e.deflate ? deflateRaw(e.content) : e.content;
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size())));
    // Offset of this entry's local header, stored in its central record.
    const std::uint32_t at = static_cast<std::uint32_t>(body.size());
    put(body, 0x04034b50, 4);
    put(body, 20, 2), put(body, 0, 2), put(body, e.deflate ? 8 : 0, 2), put(body, 0, 4);
    put(body, crc, 4), put(body, static_cast<std::uint32_t>(data.size()), 4);
    put(body, static_cast<std::uint32_t>(e.content.size()), 4);
    put(body, static_cast<std::uint32_t>(e.name.size()), 2), put(body, 0, 2);
    body += e.name + data;
    put(dir, 0x02014b50, 4);
    // Made-by 0x0314 marks a Unix host, which makes readers take the mode from the external
    // attributes; 20 otherwise.
    put(dir, e.unixMode ? 0x0314 : 20, 2), put(dir, 20, 2), put(dir, 0, 2), put(dir, e.deflate ? 8 : 0, 2);
    put(dir, 0, 4), put(dir, crc, 4), put(dir, static_cast<std::uint32_t>(data.size()), 4);
    put(dir, static_cast<std::uint32_t>(e.content.size()), 4);
    put(dir, static_cast<std::uint32_t>(e.name.size()), 2), put(dir, 0, 2), put(dir, 0, 2), put(dir, 0, 2);
    put(dir, 0, 2), put(dir, e.unixMode << 16, 4), put(dir, at, 4);
    dir += e.name;
  }
  std::string zip = body + dir;
  // End record: signature, two disk numbers, the entry count twice, the directory's size and its
  // offset (the body's size), no comment.
  put(zip, 0x06054b50, 4), put(zip, 0, 2), put(zip, 0, 2);
  put(zip, static_cast<std::uint32_t>(entries.size()), 2),
      put(zip, static_cast<std::uint32_t>(entries.size()), 2);
  put(zip, static_cast<std::uint32_t>(dir.size()), 4), put(zip, static_cast<std::uint32_t>(body.size()), 4);
  put(zip, 0, 2);
  return zip;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha(const std::string& s) {
  sha256 d;
  d.add(s);
  return d.hex();
}

TEST(ZipNames, OnlyRelativePlainNames) {
  for (const char* ok : {"msedgewebview2.exe", "Locales/en-US.pak", "a/b/", "console.txt", "com10", "nul2"})
    EXPECT_TRUE(safeEntryName(ok)) << ok;
  // Refused: empty, parent steps, absolute or drive paths, backslashes, "./", doubled slashes, and
  // device names even with an extension, in a subfolder, with a trailing space or in any case.
  for (const char* bad : {"", "../outside.txt", "a/../../b", "/etc/passwd", "C:/x", "a:b", "a\\b", "./a",
                          "a//b", "CON", "nul.txt", "Locales/COM1.pak", "lpt9", "aux ", "conout$"})
    EXPECT_FALSE(safeEntryName(bad)) << bad;
}

TEST(Zip, StoredAndDeflatedEntriesUnpackAndDamageIsCaught) {
  ownProgramDir dir("talvorn-zip");
  const std::string big(300000, 'z');  // more than one read of the packed data
  const fs::path zipPath = dir.path() / "a.zip";
  std::ofstream(zipPath, std::ios::binary) << makeZip({{"one.txt", "first", false},
                                                       {"sub/", "", false},
                                                       {"sub/two.bin", big + "tail"},
                                                       {"link", "target", false, 0120777}});
  auto z = zipReader::open(zipPath.string());
  ASSERT_TRUE(z) << z.error();
  ASSERT_EQ(z->entries().size(), 4u);
  // Entry order follows the archive, so index 1 is "sub/".
  EXPECT_TRUE(z->entries()[1].directory);
  EXPECT_FALSE(z->entries()[3].regular) << "a link recorded by a Unix archiver";
  ASSERT_TRUE(z->extract(z->entries()[0], (dir.path() / "one").string()));
  ASSERT_TRUE(z->extract(z->entries()[2], (dir.path() / "two").string()));
  EXPECT_EQ(readAll(dir.path() / "one"), "first");
  EXPECT_EQ(readAll(dir.path() / "two"), big + "tail");

  std::string damaged = readAll(zipPath);
  damaged[damaged.find("first")] = 'F';  // the stored content no longer matches its CRC
  std::ofstream(zipPath, std::ios::binary | std::ios::trunc) << damaged;
  auto again = zipReader::open(zipPath.string());
  ASSERT_TRUE(again);
  // open still succeeds; the damage shows only when the entry is extracted.
  EXPECT_FALSE(again->extract(again->entries()[0], (dir.path() / "one").string()));

  std::ofstream(zipPath, std::ios::binary | std::ios::trunc) << "not a zip at all";
  EXPECT_FALSE(zipReader::open(zipPath.string()));
  std::ofstream(zipPath, std::ios::binary | std::ios::trunc) << makeZip({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  // The limits are {entries, unpacked bytes}: three entries exceed 2, and three bytes exceed 2.
  EXPECT_FALSE(zipReader::open(zipPath.string(), {2, 100})) << "more entries than allowed";
  EXPECT_FALSE(zipReader::open(zipPath.string(), {10, 2})) << "unpacks to more than allowed";
}

// ---- The server of the runtime files -------------------------------------------------------------

struct runtimeServer {
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> files;
  // The path is taken from the first '/' after position 8, past the scheme and host; an unknown
  // path fails like a refused connection.
  httpGetFn get() {
    return [this](const httpRequest& r) -> result<httpResponse> {
      std::pair<int, std::string> a;
      {
        std::lock_guard lock(mu);
        auto it = files.find(r.url.substr(r.url.find('/', 8)));
        if (it == files.end()) return fail("connection refused");
        a = it->second;
      }
      httpResponse resp;
      resp.status = a.first;
      resp.statusLine = a.first == 200 ? "200 OK" : "404 Not Found";
      // Only the first r.limit bytes are served, and truncated records the cut; a sink that
      // refuses the data fails the request.
      const std::string_view body = std::string_view(a.second).substr(0, r.limit);
      resp.truncated = body.size() < a.second.size();
      if (r.sink && !body.empty() && !r.sink(body)) return fail("refused");
      return resp;
    };
  }
  // The signed list of `files` (name → content) for version `ver`.
  void list(const std::string& ver, const std::map<std::string, std::string>& content, bool upper = false) {
    json files = json::object();
    for (const auto& [name, c] : content) files[name] = upper ? toUpper(sha(c)) : sha(c);
    const std::string text = json{{"Ver", ver}, {"files", files}, {"other", 1}}.dump();
    this->files["/download/wv2-manifest.json"] = {200, text};
    // The trailing newline is part of what the verifier must accept.
    this->files["/download/wv2-manifest.json.sig"] = {200, testkey::base64(testkey::sign(text)) + "\n"};
  }
  static std::string toUpper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
};

class Runtime : public ::testing::Test {
 protected:
  const std::map<std::string, std::string> content{
      {"msedgewebview2.exe", "exe"}, {"Locales/en-US.pak", "pak"}, {"a.dll", "dll"}};
  void lay(const fs::path& folder) {
    for (const auto& [name, c] : content) {
      fs::create_directories((folder / name).parent_path());
      std::ofstream(folder / name, std::ios::binary) << c;
    }
  }
  // verifyWV2 returns "" when the folder matches the list, else a message naming the first
  // difference.
  std::string verify(const fs::path& folder, const std::string& ver = "120.0.1") {
    return verifyWV2(server.get(), ed25519KeyFrom(testkey::publicBase64), "https://s.test", folder.string(),
                     ver, [] { return false; });
  }
  ownProgramDir dir{"talvorn-runtime"};
  runtimeServer server;
};

TEST_F(Runtime, VerificationComparesTheFolderWithTheSignedList) {
  const fs::path f = dir.path() / "rt";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string answer;
  };
  const std::string pak = (fs::path("Locales") / "en-US.pak").string();
  // Digest comparison is case-sensitive, and an empty list counts as a version mismatch.
  const Case cases[] = {
      {"exact", [] {}, ""},
      {"extra file", [&] { std::ofstream(f / "debug.log") << "x"; }, "unexpected file debug.log"},
      {"changed in a subfolder", [&] { std::ofstream(f / "Locales" / "en-US.pak") << "changed"; },
       "file " + pak + " was changed"},
      {"deleted", [&] { fs::remove(f / "a.dll"); }, "runtime files missing"},
      {"upper-case digests", [&] { server.list("120.0.1", content, true); }, "file " + pak + " was changed"},
      {"other version", [&] { server.list("119.0.0", content); },
       "runtime version does not match the signed list"},
      {"empty list", [&] { server.list("120.0.1", {}); }, "runtime version does not match the signed list"},
      {"list changed after signing", [&] { server.files["/download/wv2-manifest.json"].second += " "; },
       "runtime file list is not signed"},
      {"signature missing", [&] { server.files["/download/wv2-manifest.json.sig"].first = 404; },
       "runtime file list is not signed"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh folder and list, so one case's damage never reaches the next.
    fs::remove_all(f);
    lay(f);
    server.list("120.0.1", content);
    c.spoil();
    EXPECT_EQ(verify(f), c.answer) << c.name;
  }
}

TEST_F(Runtime, VerificationReadsOnlyRegularFiles) {
  const fs::path f = dir.path() / "rt";
  lay(f);
  server.list("120.0.1", content);
  std::error_code ec;
  // A link in place of a listed file, pointing at a file with the right content outside the folder.
  std::ofstream(dir.path() / "outside") << "dll";
  fs::remove(f / "a.dll");
  fs::create_symlink(dir.path() / "outside", f / "a.dll", ec);
  // Creating links can fail on some systems; the test is skipped there rather than failed.
  if (ec) GTEST_SKIP() << "no links here: " << ec.message();
  // The link counts as an unexpected file even though its target has the right content.
  EXPECT_EQ(verify(f), "unexpected file a.dll");
}

TEST_F(Runtime, RepairDownloadsUnpacksVerifiesSwitchesAndRestarts) {
  struct program final : ProgramControl {
    std::atomic<int> restarts{0};
    void quit() override {}
    bool quitting() const override { return false; }
    result<> restartSelf(const std::vector<std::string>&) override {
      ++restarts;
      return {};
    }
  } prog;
  std::vector<entrySpec> entries;
  for (const auto& [name, c] : content) entries.push_back({name, c});
  // An entry escaping the target folder and a link entry, neither of which may be written.
  entries.push_back({"../outside.txt", "escape"});
  entries.push_back({"evil", "x", false, 0120777});  // a link: not unpacked
  const std::string zip = makeZip(entries);
  // The key here is spelled "VER", and the state's ver below shows the version is still read.
  server.files["/download/wv2-fixed.json"] = {
      200, R"({"VER":"120.0.1","size":)" + std::to_string(zip.size()) + "}"};
  server.files["/download/wv2-fixed-x64.zip"] = {200, zip};
  server.list("120.0.1", content);
  const fs::path wv2 = dir.path() / "data" / "wv2";
  // The same version installed earlier: replaced without a moment with no complete runtime.
  lay(wv2 / "120.0.1");
  std::ofstream(wv2 / "current") << "120.0.1";

  // The server address ends with a slash, and true allows repair here; the last test passes false.
  runtimeRepair repair({server.get(), [] { return std::string("https://s.test/"); }, prog, wv2.string(),
                        ed25519KeyFrom(testkey::publicBase64), true, 1ms});
  EXPECT_EQ(repair.state(), json({{"state", "idle"}}));
  ASSERT_TRUE(repair.start());
  // Polls for up to 10 s until the restart is requested.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < end && prog.restarts == 0;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(prog.restarts, 1);
  const json s = repair.state();
  EXPECT_EQ(s["state"], "done") << s;
  EXPECT_EQ(s["got"], zip.size());
  EXPECT_EQ(s["ver"], "120.0.1");
  auto folder = fixedRuntimeFolder(wv2.string());
  ASSERT_TRUE(folder);
  // "120.0.1" already existed, so the new copy goes beside it as "120.0.1-2" before the switch.
  EXPECT_EQ(fs::path(*folder).filename(), "120.0.1-2");
  EXPECT_EQ(readAll(fs::path(*folder) / "Locales" / "en-US.pak"), "pak");
  EXPECT_FALSE(fs::exists(wv2 / "120.0.1")) << "the version it replaced";
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "outside.txt"));
  // The downloaded archive is removed after unpacking.
  EXPECT_FALSE(fs::exists(wv2 / "dl.zip"));
  EXPECT_THAT(dir.logMessages(), ::testing::Contains("wv2 fixed runtime installed 120.0.1"));
}

TEST_F(Runtime, RepairFailuresAreReportedInTheStateRecord) {
  struct program final : ProgramControl {
    void quit() override {}
    bool quitting() const override { return false; }
    // Returns a failure, so no case here may get as far as a restart.
    result<> restartSelf(const std::vector<std::string>&) override { return fail("must not restart"); }
  } prog;
  const std::string zip = makeZip({{"a.dll", "dll"}});
  struct Case {
    std::string manifest, archive, error;
  };
  const Case cases[] = {
      {R"({"ver":"..\\evil","size":0})", zip, "no runtime on the server"},
      {R"({"ver":"a:b"})", zip, "no runtime on the server"},
      {R"({"ver":"1.2","size":)" + std::to_string(zip.size() + 10) + "}", zip,
       "download incomplete (" + std::to_string(zip.size()) + " of " + std::to_string(zip.size() + 10) + ")"},
      {R"({"ver":"1.2","size":0})", zip, "runtime files missing"},
      {R"({"ver":"1.2"})", "not a zip", "not a zip archive"},
  };
  const fs::path wv2 = dir.path() / "wv2";
  for (const Case& c : cases) {
    server.files["/download/wv2-fixed.json"] = {200, c.manifest};
    server.files["/download/wv2-fixed-x64.zip"] = {200, c.archive};
    runtimeRepair repair({server.get(), [] { return std::string("https://s.test"); }, prog, wv2.string(),
                          ed25519KeyFrom(testkey::publicBase64), true, 1ms});
    ASSERT_TRUE(repair.start());
    json s;
    // Polls for up to 10 s until the state record reports an error.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms))
      if ((s = repair.state())["state"] == "error") break;
    EXPECT_EQ(s["error"], c.error) << c.manifest;
    // A failed repair leaves no download behind and sets no fixed runtime.
    EXPECT_FALSE(fs::exists(wv2 / "dl.zip")) << c.manifest;
    EXPECT_FALSE(fixedRuntimeFolder(wv2.string()));
  }
  EXPECT_THAT(dir.logMessages(), ::testing::Contains("wv2 fix failed: no runtime on the server"));

  runtimeRepair elsewhere({server.get(), [] { return std::string("https://s.test"); }, prog, wv2.string(),
                           ed25519KeyFrom(testkey::publicBase64), false});
  // With repair not allowed, start refuses and the state says so.
  EXPECT_FALSE(elsewhere.start());
  EXPECT_EQ(elsewhere.state()["state"], "unsupported");
}

}  // namespace
}  // namespace talvorn
