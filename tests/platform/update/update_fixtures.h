#pragma once
// Shared by the update tests: minisign key pairs made by the real minisign
// tool, signatures made with them, and the programs that stand for the
// launcher's file.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace karvo::test {

inline const std::string kOldProgram = "#!/bin/sh\necho old program\n";

// An executable image as far as the installer can tell: the ELF signature
// followed by `fill` up to `size` bytes.
inline std::string elf_image(std::size_t size, char fill) {
  std::string image =
      "\x7F"
      "ELF";
  image.resize(size, fill);
  return image;
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class MinisignKeys {
 public:
  MinisignKeys() {
    if (run_command("minisign -G -W -p " + (dir_ / "key.pub").string() + " -s " +
                    (dir_ / "key.sec").string() + " >/dev/null") != 0) {
      throw std::runtime_error("minisign -G failed");
    }
  }
  std::string public_key_file() const { return read_file(dir_ / "key.pub"); }
  // The form of the configured key: Base64 of the whole key file.
  std::string pubkey_base64() const { return base64(public_key_file()); }

  // The signature file's text for `message`; prehashed unless `legacy`.
  std::string sign(std::string_view message, const std::string& trusted_comment, bool legacy = false) const {
    const auto file = dir_ / ("message" + std::to_string(counter_++));
    write_file(file, message);
    const auto sig = file.string() + ".minisig";
    std::string command = "minisign -S -s " + (dir_ / "key.sec").string() + " -m " + file.string() + " -x " +
                          sig + " -t '" + trusted_comment + "'" + (legacy ? " -l" : "") + " >/dev/null";
    if (run_command(command) != 0) throw std::runtime_error("minisign -S failed");
    return read_file(sig);
  }

 private:
  TempDir dir_;
  mutable int counter_ = 0;
};

}  // namespace karvo::test
