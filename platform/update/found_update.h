#pragma once
// The self-update facility's record of an available newer version.
#include <filesystem>
#include <optional>
#include <string>

namespace karvo::update {

struct FoundUpdate {
  std::string version;  // canonical semantic version, no leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;         // Base64 of the minisign signature file
  std::string current_version;   // the running version
  std::filesystem::path target;  // the file an installation replaces
};

}  // namespace karvo::update
