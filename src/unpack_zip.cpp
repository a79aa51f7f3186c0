#include "src/unpack_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/base/creation_mask.h"
#include "platform/base/fd.h"
#include "platform/base/folder_tree.h"
#include "platform/base/os_error.h"
#include "platform/base/text.h"
#include "platform/zip/zip.h"

namespace karvo {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t copy_buffer_size = 1 << 20;
constexpr std::uint32_t file_type_mask = 0170000;
constexpr std::uint32_t link_type = 0120000;

struct PendingLink {
  std::string folder;  // below the staging folder
  std::string name;
  std::string target;
  std::string entry_name;
};

// What one archive unpack carries from entry to entry.
struct Unpacking {
  Unpacking(int staging, zip::Archive& archive, const PhaseReporter& report_phase)
      : staging(staging), folders(staging), archive(archive), report_phase(report_phase) {}

  int staging;
  // Every folder and file is made relative to the staging folder, one name
  // at a time, and never through a link, whatever the folder already holds.
  FolderMaker folders;
  zip::Archive& archive;
  const PhaseReporter& report_phase;
  std::vector<char> buffer = std::vector<char>(copy_buffer_size);
  std::vector<PendingLink> links;
  std::uint64_t total = 0;
  std::uint64_t extracted = 0;
  // An archive's modes are applied as an ordinary user's extract applies
  // them: less the creation mask, so that an entry stored as 0777 opens
  // nothing to others that the user's own files would not.
  mode_t mask = file_creation_mask();
};

// The owner always reads and writes its files and fills and enters its
// folders, whatever the mask; setuid, setgid and sticky bits never reach the
// disk.
mode_t file_mode(const Unpacking& u, std::optional<std::uint32_t> mode) {
  return ((mode ? *mode : 0644) & 0777 & ~u.mask) | owner_file_bits;
}
mode_t folder_mode(const Unpacking& u, std::uint32_t mode) {
  return (mode & 0777 & ~u.mask) | owner_folder_bits;
}

Result<> write_file(Unpacking& u, zip::EntryReader& reader, int folder, const std::string& name,
                    std::optional<std::uint32_t> mode) {
  auto file = create_file_at(folder, name.c_str());
  if (!file) return std::unexpected(file.error());
  Result<> outcome;
  while (outcome) {
    auto read = reader.read(u.buffer);
    if (!read) {
      outcome = std::unexpected(read.error());
    } else if (*read == 0) {
      break;
    } else if (outcome = write_all(file->get(), u.buffer.data(), *read); outcome) {
      u.extracted += *read;
      u.report_phase(JobPhase::Extracting, u.extracted, u.total);
    }
  }
  if (outcome) ::fchmod(file->get(), file_mode(u, mode));
  if (::close(file->release()) != 0 && outcome) outcome = fail(last_os_error());
  return outcome;
}

Result<std::string> read_link_target(Unpacking& u, zip::EntryReader& reader) {
  std::size_t size = 0;
  while (true) {
    auto read = reader.read(std::span(u.buffer).subspan(size));
    if (!read) return std::unexpected(read.error());
    if (*read == 0 && size < u.buffer.size()) break;
    if (*read == 0) {
      char probe;  // the buffer is full: one byte more means the target is too long for any link
      read = reader.read(std::span(&probe, 1));
      if (!read) return std::unexpected(read.error());
      if (*read > 0) return fail(os_error_text(ENAMETOOLONG));
      break;
    }
    size += *read;
  }
  std::string target(u.buffer.data(), size);
  if (!is_valid_utf8(target)) return fail("stream did not contain valid UTF-8");
  return target;
}

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Where an entry goes: its folder below the staging folder and its name
// there. "a/../b" is written as "b", so the folder never walks through a name
// twice; a path that ends in "." or ".." names a folder, and its name is ".".
struct EntryPlace {
  std::string folder;
  std::string name;
};

EntryPlace place_of(std::string_view safe_path) {
  std::vector<std::string_view> parts;
  bool names_folder = true;
  for (std::size_t start = 0; start <= safe_path.size();) {
    const std::size_t end = std::min(safe_path.find('/', start), safe_path.size());
    const std::string_view part = safe_path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    names_folder = part == "." || part == "..";
    if (part == ".." && !parts.empty())
      parts.pop_back();
    else if (!names_folder)
      parts.push_back(part);
  }
  EntryPlace place;
  if (!names_folder && !parts.empty()) {
    place.name = parts.back();
    parts.pop_back();
  } else {
    place.name = ".";
  }
  for (const std::string_view part : parts) {
    if (!place.folder.empty()) place.folder += '/';
    place.folder += part;
  }
  return place;
}

std::string_view first_component(std::string_view path) { return path.substr(0, path.find('/')); }

Result<> unpack_entry(Unpacking& u, std::size_t index) {
  auto reader = u.archive.open_entry(index);
  if (!reader) return std::unexpected(reader.error());
  const zip::Entry& entry = u.archive.entry(index);
  const auto safe_path = entry.safe_path();
  if (!safe_path) return fail("Unsafe path in archive: " + entry.name);
  if (first_component(*safe_path) == "__MACOSX") return {};  // resource forks of another system

  const EntryPlace place = place_of(*safe_path);
  const auto mode = entry.unix_mode();
  if (entry.is_dir()) {
    const std::string whole = place.name == "." ? place.folder : join(place.folder, place.name);
    auto folder = u.folders.open(whole);
    if (!folder) return std::unexpected(folder.error());
    if (mode) ::fchmod(*folder, folder_mode(u, *mode));
    return {};
  }
  auto folder = u.folders.open(place.folder);
  if (!folder) return std::unexpected(folder.error());
  if (mode && (*mode & file_type_mask) == link_type) {
    auto target = read_link_target(u, *reader);
    if (!target) return std::unexpected(target.error());
    if (!link_target_is_safe(join(place.folder, place.name), *target))
      return fail("Unsafe symlink in archive: " + entry.name);
    u.links.push_back({place.folder, place.name, std::move(*target), entry.name});
    return {};
  }
  const std::string& name = place.name;
  return write_file(u, *reader, *folder, name, mode);
}

// Links are made after every entry has been written, so no entry is ever
// written through one. Each link's folder was made as a real folder for its
// entry, and unlink cannot remove a folder, so a link never replaces a folder
// that another link lives in.
Result<> make_links(Unpacking& u) {
  for (const PendingLink& link : u.links) {
    auto folder = u.folders.open(link.folder);
    if (!folder) return std::unexpected(folder.error());
    ::unlinkat(*folder, link.name.c_str(), 0);
    if (::symlinkat(link.target.c_str(), *folder, link.name.c_str()) != 0) return fail(last_os_error());
  }
  // Each link is checked on its own, but together they can still lead out:
  // "d/l" -> ".." and then "a" -> "d/l/.." passes the rule and names the game
  // folder. Follow every link now that all exist, by descriptor, so that no
  // depth hides one; dangling ones lead nowhere.
  for (const PendingLink& link : u.links) {
    const std::string path = link.folder.empty() ? link.name : link.folder + "/" + link.name;
    if (leads_out_of(u.staging, path)) return fail("Unsafe symlink in archive: " + link.entry_name);
  }
  return {};
}

}  // namespace

bool link_target_is_safe(const fs::path& link_path, std::string_view target) {
  if (target.empty() || target.find('\0') != std::string_view::npos || target.front() == '/' ||
      target.front() == '\\')
    return false;
  long depth = 0;
  for (const auto& part : link_path.parent_path()) {
    if (part == "..")
      --depth;
    else if (!part.empty() && part != ".")
      ++depth;
  }
  for (std::size_t start = 0; start <= target.size();) {
    const std::size_t end = std::min(target.find('/', start), target.size());
    const std::string_view part = target.substr(start, end - start);
    start = end + 1;
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

Result<> unpack_zip(int staging, const fs::path& archive_file, const std::atomic<bool>& cancel,
                    const PhaseReporter& report_phase) {
  report_phase(JobPhase::Extracting, 0, 0);
  const int fd = ::open(archive_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  auto archive = zip::Archive::open(fd);
  if (!archive) return fail("The download is not a valid zip: " + archive.error());
  Unpacking u{staging, *archive, report_phase};
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto size = archive->open_raw(i);
    if (!size) return std::unexpected(size.error());
    u.total = u.total + *size < u.total ? UINT64_MAX : u.total + *size;
  }
  for (std::size_t i = 0; i < archive->size(); ++i) {
    if (cancel.load(std::memory_order_relaxed)) return fail("cancelled");
    if (auto unpacked = unpack_entry(u, i); !unpacked) return unpacked;
  }
  if (auto linked = make_links(u); !linked) return linked;
  report_phase(JobPhase::Extracting, u.total, u.total);
  return {};
}

}  // namespace karvo
