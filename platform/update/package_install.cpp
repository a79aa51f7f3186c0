#include "platform/update/package_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/folder_tree.h"
#include "platform/base/os_error.h"

namespace karvo::update {

PackageInstallHooks package_install_hooks;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotSameMount = "temp directory is not on the same mount point as the app";
constexpr std::string_view kBackupName = "current_app.AppImage";
constexpr std::string_view kNewName = "new_app.AppImage";

constexpr std::string_view kFolderPrefix = ".karvo-update-";

// Locks the folder at `path` against the removal of leftovers by a launcher
// that starts meanwhile, or fails at once when another holds it. The lock
// goes with the descriptor.
Result<OwnedFd> lock_folder(const fs::path& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(last_os_error());
  return fd;
}

// A folder (0700) beside the target, locked, removed with its content when
// it goes.
class PrivateFolder {
 public:
  // Beside the target is the one place that can be on its file system, so
  // the old file can be moved away and back by plain renames. (A target that
  // is a mount point of its own has no such place.) A folder that cannot be
  // made there (read-only, no permission, no space) is the system's matter,
  // and its text says so.
  static Result<PrivateFolder> create_beside(const fs::path& target, dev_t device) {
    std::string pattern = (target.parent_path() / (std::string(kFolderPrefix) + "XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(last_os_error());
    PrivateFolder folder(pattern);
    // Only a launcher starting at this moment can hold it: then the folder
    // goes, and the installation fails before it has moved anything.
    auto lock = lock_folder(pattern);
    if (!lock) return fail(lock.error());
    folder.lock_ = std::move(*lock);
    struct stat info {};
    if (::stat(pattern.c_str(), &info) != 0 || info.st_dev != device) return fail(std::string(kNotSameMount));
    return folder;
  }
  PrivateFolder(PrivateFolder&& other) noexcept
      : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
    other.path_.clear();
  }
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path operator/(std::string_view name) const { return path_ / name; }
  // Leaves the folder on disk when it goes, and hands over its lock.
  OwnedFd keep() {
    path_.clear();
    return std::move(lock_);
  }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
  OwnedFd lock_;
};

class OutputFile {
 public:
  explicit OutputFile(const fs::path& path, mode_t mode)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)) {}
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  Result<> opened() const {
    if (fd_ < 0) return fail(last_os_error());
    return {};
  }
  Result<> write(const void* data, std::size_t size) { return write_all(fd_, data, size); }
  // The mode asked for at creation passed through the umask; the new file
  // gets the old one's bits exactly. Flushed before it replaces anything.
  Result<> finish(mode_t mode) {
    if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) return fail(last_os_error());
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(last_os_error());
    return {};
  }

 private:
  int fd_;
};

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "The update archive could not be read";
}

// Copies the first regular "*.AppImage" entry of the gzip tar into `out`.
Result<> unpack_app_image(std::string_view package, OutputFile& out) {
  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  if (!reader) internal_failure("archive_read_new");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return fail(archive_text(reader.get()));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return fail("binary for the current target not found in the archive");
    if (status < ARCHIVE_WARN) return fail(archive_text(reader.get()));
    const char* name = archive_entry_pathname(entry);
    // Only a plain file can become the program: a link or a folder named
    // like one is passed over.
    if (!name || archive_entry_filetype(entry) != AE_IFREG || fs::path(name).extension() != ".AppImage")
      continue;
    // archive_read_data fills the holes of a sparse entry with zeros.
    char buffer[65536];
    for (;;) {
      const la_ssize_t read = archive_read_data(reader.get(), buffer, sizeof buffer);
      if (read == 0) return {};
      if (read < 0) return fail(archive_text(reader.get()));
      if (auto written = out.write(buffer, static_cast<std::size_t>(read)); !written) return written;
    }
  }
}

int exchange(const fs::path& one, const fs::path& other) {
  if (package_install_hooks.cannot_exchange) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
}

void reached(InstallStep step) {
  if (package_install_hooks.after) package_install_hooks.after(step);
}

// A whole copy of `from` at `to`, flushed, with the permission bits `mode`.
Result<> copy_whole(const fs::path& from, const fs::path& to, mode_t mode) {
  OwnedFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return fail(last_os_error());
  OutputFile out(to, 0700);
  if (auto opened = out.opened(); !opened) return opened;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(last_os_error());
    if (got == 0) break;
    if (auto written = out.write(buffer, static_cast<std::size_t>(got)); !written) return written;
  }
  return out.finish(mode);
}

// The previous program under a second name, `to`, while it keeps its own: a
// hard link, or a copy where the file system has none.
Result<> keep_second_name(const fs::path& from, const fs::path& to, mode_t mode) {
  if (!package_install_hooks.cannot_link && ::link(from.c_str(), to.c_str()) == 0) return {};
  if (!package_install_hooks.cannot_link && errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS &&
      errno != EMLINK)
    return fail(last_os_error());
  return copy_whole(from, to, mode);
}

// Removes the folder `name` in the open folder `parent` only when an
// installation made it and none holds it now: a real folder of this user
// with the bits 0700, holding nothing but the installation's own plain
// files. A folder of the user's that happens to bear such a name stays.
void remove_if_kept_folder(int parent, const std::string& name) {
  OwnedFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) return;
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return;  // an installation, or its watch, holds it
  const auto names = folder_names(folder.get());
  if (!names) return;
  for (const std::string& entry : *names) {
    struct stat file {};
    if ((entry != kBackupName && entry != kNewName) ||
        ::fstatat(folder.get(), entry.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode))
      return;
  }
  for (const std::string& entry : *names) (void)::unlinkat(folder.get(), entry.c_str(), 0);
  (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

PackageForm package_form(std::string_view package) {
  if (package.size() >= 53 && package.starts_with("\x7F"
                                                  "ELF"))
    return PackageForm::Image;
  if (package.starts_with("\x1F\x8B\x08")) return PackageForm::GzipTar;
  return PackageForm::Unknown;
}

Result<KeptProgram> install_package(const fs::path& target, std::string_view package) {
  struct stat old_file {};
  if (::stat(target.c_str(), &old_file) != 0) return fail(last_os_error());
  const PackageForm form = package_form(package);
  if (form == PackageForm::Unknown) return fail("invalid updater binary format");
  const mode_t mode = old_file.st_mode & 07777;

  auto folder = PrivateFolder::create_beside(target, old_file.st_dev);
  if (!folder) return fail(folder.error());

  // The new file is complete on disk before the old one moves.
  const fs::path fresh = *folder / kNewName;
  {
    OutputFile out(fresh, 0700);
    if (auto opened = out.opened(); !opened) return fail(opened.error());
    auto written = form == PackageForm::Image ? out.write(package.data(), package.size())
                                              : unpack_app_image(package, out);
    if (!written) return fail(written.error());
    if (auto finished = out.finish(mode); !finished) return fail(finished.error());
  }

  // The two files swap places in one step where the file system can, so that
  // the target path always holds a whole program, whatever ends the process.
  const fs::path backup = *folder / kBackupName;
  if (exchange(fresh, target) == 0) {
    // The previous program is now at `fresh`; a failed rename keeps it there.
    OwnedFd lock = folder->keep();
    if (::rename(fresh.c_str(), backup.c_str()) != 0) return KeptProgram(target, fresh, std::move(lock));
    return KeptProgram(target, backup, std::move(lock));
  }
  if (errno == EXDEV) return fail(std::string(kNotSameMount));
  if (errno != EINVAL && errno != ENOSYS) return fail(last_os_error());
  // Where it cannot (FUSE file systems), the previous program is kept by a
  // second name first, and the new one then takes the target's name by one
  // rename: the target path still never lacks a whole program.
  if (auto kept = keep_second_name(target, backup, mode); !kept) return fail(kept.error());
  reached(InstallStep::previous_kept);
  if (::rename(fresh.c_str(), target.c_str()) != 0) return fail(last_os_error());
  OwnedFd lock = folder->keep();
  return KeptProgram(target, backup, std::move(lock));
}

Result<> KeptProgram::put_back() const {
  if (::rename(kept_.c_str(), target_.c_str()) != 0) return fail(last_os_error());
  return {};
}

void remove_kept_programs(const fs::path& target) {
  // Without the program in its place, a kept one may be the only copy left.
  struct stat program {};
  if (::stat(target.c_str(), &program) != 0) return;
  OwnedFd parent(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  const auto names = folder_names(parent.get());
  if (!names) return;
  for (const std::string& name : *names) {
    // The names that mkdtemp gives.
    if (!name.starts_with(kFolderPrefix) || name.size() != kFolderPrefix.size() + 6) continue;
    remove_if_kept_folder(parent.get(), name);
  }
}

}  // namespace karvo::update
