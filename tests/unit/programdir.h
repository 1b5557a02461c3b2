#pragma once
// A program folder of one test's own while the object lives; the process's folder comes back after.
#include <filesystem>
#include <string>
#include <vector>

namespace talvorn {

class ownProgramDir {
 public:
  explicit ownProgramDir(const std::string& prefix);
  ~ownProgramDir();
  ownProgramDir(const ownProgramDir&) = delete;
  ownProgramDir& operator=(const ownProgramDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }
  // The messages of its start log, without their time stamps.
  std::vector<std::string> logMessages() const;

 private:
  std::filesystem::path dir_;
  std::string before_;
};

}  // namespace talvorn
