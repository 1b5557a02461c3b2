#include "capture/picker/picker.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fspath.h"
#include "base/text.h"
#include "capture/answer.h"

namespace talvorn {

// Whether answers may still be given: closed when the picker goes, so a dialog that answers later
// reaches nothing that is gone. Recursive: an answer dropped while it is held gives the failed one.
struct pickGate {
  std::recursive_mutex mu;
  bool open = true;
};

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Gives one answer; when the last holder goes without having given one, the failed pick, so the
// page is never left waiting.
class onceAnswer {
 public:
  onceAnswer(std::shared_ptr<pickGate> g, std::function<void(std::string)> f)
      : gate_(std::move(g)), f_(std::move(f)) {}
  ~onceAnswer() { give(errAnswer("picker failed")); }
  void give(const std::string& text) {
    std::lock_guard lock(gate_->mu);
    if (gate_->open) std::call_once(once_, [&] { f_(text); });
  }

 private:
  std::shared_ptr<pickGate> gate_;
  std::function<void(std::string)> f_;
  std::once_flag once_;
};

}  // namespace

pickRequest pickDialogFor(const std::string& kind, const std::string& lang) {
  pickRequest r;
  r.title = lang == "fa" ? "انتخاب فایل" : "Choose a file";
  if (kind == "audio")
    r.filters.push_back(
        {"Audio files",
         {"*.mp3", "*.ogg", "*.oga", "*.opus", "*.wav", "*.m4a", "*.aac", "*.flac", "*.webm"}});
  r.filters.push_back({"All files", {"*.*"}});
  return r;
}

filePick::filePick(ports p) : p_(std::move(p)), gate_(std::make_shared<pickGate>()) {}

filePick::~filePick() {
  {
    std::lock_guard lock(gate_->mu);
    gate_->open = false;
  }
  worker_.stop();
}

void filePick::pick(const std::string& kind, std::function<void(std::string)> answer) {
  auto out = std::make_shared<onceAnswer>(gate_, std::move(answer));
  if (auto served = p_.server.gcServe(); !served) return out->give(errAnswer(served.error()));
  try {
    p_.picker.choose(pickDialogFor(kind, p_.lang()), [this, g = gate_, out](std::optional<std::string> path) {
      std::lock_guard lock(g->mu);
      if (!g->open) return;
      if (!path || path->empty()) return out->give(jsonText(json{{"cancel", true}}));
      // The file is looked at off the UI thread: a slow disk must not hold the window.
      (void)worker_.post([this, out, path = *path] {
        try {
          out->give(registered(path));
        } catch (const std::exception& e) {
          p_.log(std::string("pickFile panic: ") + e.what());
        }
      });
    });
  } catch (const std::exception& e) {
    p_.log(std::string("pickFile panic: ") + e.what());
  }
}

void filePick::pickAsync(const std::string& kind, const std::string& requestId,
                         std::function<void(std::string script)> eval) {
  pick(kind, [requestId, eval = std::move(eval)](std::string answer) {
    eval("window.__tnPicked&&window.__tnPicked(" + jsQuote(requestId) + "," + jsQuote(answer) + ")");
  });
}

std::string filePick::registered(const std::string& path) {
  const fs::path chosen = u8path(path);
  std::error_code ec;
  // Served later as the file itself: a link the user chose is followed now, and no link is then.
  const fs::path file = fs::canonical(chosen, ec);
  if (ec) return errAnswer(ec.message());
  auto token = newToken();
  if (!token) return errAnswer(token.error());
  const auto size = p_.server.addPicked(*token, u8str(file));
  if (!size) return errAnswer(size.error());
  json a;
  a["name"] = u8str(chosen.filename());
  a["size"] = *size;
  a["url"] = p_.server.address("/pf", *token);
  return jsonText(a);
}

}  // namespace talvorn
