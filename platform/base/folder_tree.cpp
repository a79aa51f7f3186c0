#include "platform/base/folder_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <functional>

#include "platform/base/creation_mask.h"
#include "platform/base/folder_beneath.h"
#include "platform/base/os_error.h"

namespace karvo {
namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// What a walk does with what it meets. `error` gets every failing system
// call's errno and answers whether the walk stops there.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // Anything but a folder, inside the open folder `dir`. `is_folder` may be
  // set when the entry turns out to be a folder after all.
  virtual int entry(int dir, const char* name, bool& is_folder) = 0;
  // A folder whose entries have all been handled, inside `dir`.
  virtual int folder_done(int dir, const char* name) = 0;
  virtual bool stops_on_error() const = 0;
};

struct Level {
  std::string name;                  // in the folder above
  struct stat info;                  // this folder's identity
  std::vector<std::string> folders;  // below it, not yet visited
};

// Reads the open folder `dir` with a descriptor of its own, handing each
// entry but "." and ".." to `each`, which answers an errno (0 to go on).
// Answers the first error, of `each` or of the listing.
int read_folder(int dir, const std::function<int(const dirent&)>& each) {
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return errno;
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    const int error = errno;
    ::close(copy);
    return error;
  }
  int error = 0;
  while (error == 0) {
    errno = 0;
    const dirent* item = ::readdir(listing);
    if (!item) {
      error = errno;
      break;
    }
    if (!is_dot_or_dot_dot(item->d_name)) error = each(*item);
  }
  ::closedir(listing);
  return error;
}

// Lists the open folder `dir`: every entry but the folders goes to the
// visitor, the folders are kept for later.
int scan(int dir, Level& level, TreeVisitor& visitor) {
  int first_error = 0;
  const int error = read_folder(dir, [&](const dirent& item) {
    bool is_folder = item.d_type == DT_DIR;
    if (!is_folder) {
      if (const int failed = visitor.entry(dir, item.d_name, is_folder); failed != 0) {
        if (first_error == 0) first_error = failed;
        if (visitor.stops_on_error()) return failed;
      }
    }
    if (is_folder) level.folders.emplace_back(item.d_name);
    return 0;
  });
  return first_error != 0 ? first_error : error;
}

// The folder above the walk's current one, checked against what was recorded
// on the way down. Should that folder have moved meanwhile, it is opened
// again from the top of the walk, one name at a time.
std::expected<OwnedFd, int> open_parent(int current, int top_parent, const std::vector<Level>& levels) {
  const Level& parent = levels[levels.size() - 2];
  OwnedFd up(::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (up && ::fstat(up.get(), &info) == 0 && same_file(info, parent.info)) return up;
  OwnedFd walked(::openat(top_parent, levels[0].name.c_str(), folder_flags));
  for (std::size_t i = 1; walked && i + 1 < levels.size(); ++i)
    walked = OwnedFd(::openat(walked.get(), levels[i].name.c_str(), folder_flags));
  if (!walked) return std::unexpected(errno);
  if (::fstat(walked.get(), &info) != 0) return std::unexpected(errno);
  if (!same_file(info, parent.info)) return std::unexpected(ESTALE);
  return walked;
}

// Depth first below `name` in `parent`, holding the current folder, its
// listing while it is read, and the folder above while climbing: never more
// than three descriptors, at any depth. The names of the folders still to be
// visited are kept in memory instead.
int walk_tree(int parent, const char* name, TreeVisitor& visitor) {
  struct stat info {};
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) {
    bool is_folder = false;
    const int error = visitor.entry(parent, name, is_folder);
    if (!is_folder) return error;
  }
  OwnedFd current(::openat(parent, name, folder_flags));
  if (!current) return errno;
  std::vector<Level> levels;
  levels.push_back({name, {}, {}});
  if (::fstat(current.get(), &levels.back().info) != 0) return errno;
  int first_error = scan(current.get(), levels.back(), visitor);
  if (first_error != 0 && visitor.stops_on_error()) return first_error;
  const auto note = [&](int error) {
    if (error != 0 && first_error == 0) first_error = error;
    return error != 0 && visitor.stops_on_error();
  };

  while (true) {
    Level& level = levels.back();
    if (!level.folders.empty()) {
      const std::string child_name = std::move(level.folders.back());
      level.folders.pop_back();
      OwnedFd child(::openat(current.get(), child_name.c_str(), folder_flags));
      struct stat child_info {};
      if (!child || ::fstat(child.get(), &child_info) != 0) {
        if (errno != ENOENT && note(errno)) return first_error;  // ENOENT: it went meanwhile
        continue;
      }
      current = std::move(child);
      levels.push_back({child_name, child_info, {}});
      if (note(scan(current.get(), levels.back(), visitor))) return first_error;
      continue;
    }
    if (levels.size() == 1) {
      current.reset();
      note(visitor.folder_done(parent, name));
      return first_error;
    }
    auto up = open_parent(current.get(), parent, levels);
    if (!up) {
      note(up.error());
      return first_error;
    }
    current = std::move(*up);
    const std::string done = std::move(level.name);
    levels.pop_back();
    if (note(visitor.folder_done(current.get(), done.c_str()))) return first_error;
  }
}

class Remover : public TreeVisitor {
 public:
  int entry(int dir, const char* name, bool& is_folder) override {
    if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 0;
    if (errno == EISDIR) {  // the listing did not know the entry's type
      is_folder = true;
      return 0;
    }
    return errno;
  }
  int folder_done(int dir, const char* name) override {
    return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 ? 0 : errno;
  }
  bool stops_on_error() const override { return true; }
};

class Measurer : public TreeVisitor {
 public:
  int entry(int dir, const char* name, bool& is_folder) override {
    struct stat info {};
    if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(info.st_mode))
      is_folder = true;
    else
      size += static_cast<std::uint64_t>(info.st_size);
    return 0;
  }
  int folder_done(int, const char*) override { return 0; }
  bool stops_on_error() const override { return false; }

  std::uint64_t size = 0;
};

// The components of a path or link target, ".." kept, empty and "." parts
// dropped.
std::deque<std::string> path_parts(std::string_view path) {
  std::deque<std::string> parts;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (!part.empty() && part != ".") parts.emplace_back(part);
  }
  return parts;
}

constexpr int max_links_followed = 40;

}  // namespace

Result<OwnedFd> open_folder(const char* path) {
  OwnedFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  return fd;
}

Result<OwnedFd> open_folder_at(int parent, const char* name) {
  OwnedFd fd(::openat(parent, name, folder_flags));
  if (!fd) return fail(last_os_error());
  return fd;
}

Result<std::vector<std::string>> folder_names(int dir) {
  std::vector<std::string> names;
  const int error = read_folder(dir, [&](const dirent& item) {
    names.emplace_back(item.d_name);
    return 0;
  });
  if (error != 0) return fail(os_error_text(error));
  return names;
}

Result<OwnedFd> create_file_at(int dir, const char* name) {
  OwnedFd fd(::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(last_os_error());
  return fd;
}

Result<> remove_tree_at(int parent, const char* name) {
  Remover remover;
  const int error = walk_tree(parent, name, remover);
  if (error != 0 && error != ENOENT) return fail(os_error_text(error));
  // A missing entry below the top vanished while the walk ran: the folder
  // must still go, and its own removal says whether it did.
  if (error == ENOENT) {
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0) return fail(os_error_text(ENOENT));
  }
  return {};
}

std::uint64_t tree_size_at(int parent, const char* name) {
  Measurer measurer;
  walk_tree(parent, name, measurer);
  return measurer.size;
}

std::optional<std::vector<std::string>> relative_parts(std::string_view relative) {
  std::vector<std::string> parts;
  for (std::string& part : path_parts(relative)) {
    if (part == "..") return std::nullopt;
    parts.push_back(std::move(part));
  }
  return parts;
}

bool FolderMaker::climb_one() {
  OwnedFd up(::openat(current(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  const Identity& expected = ids_[ids_.size() - 2];
  if (!up || ::fstat(up.get(), &info) != 0 || info.st_dev != expected.dev || info.st_ino != expected.ino)
    return false;
  parts_.pop_back();
  ids_.pop_back();
  const std::size_t slash = path_.rfind('/');
  path_.erase(slash == std::string::npos ? 0 : slash);
  if (parts_.empty())
    held_.reset();  // the root is held by the caller
  else
    held_ = std::move(up);
  return true;
}

void FolderMaker::back_to_root() {
  held_.reset();
  parts_.clear();
  path_.clear();
  forget_ids();
}

void FolderMaker::hold(OwnedFd folder, std::vector<std::string> parts, bool below) {
  if (below) {
    before_ = Place{std::move(held_), parts_, path_};
  } else {
    before_ = Place{std::move(held_), std::move(parts_), std::move(path_)};
    parts_.clear();
    path_.clear();
  }
  for (std::string& part : parts) {
    if (!path_.empty()) path_ += '/';
    path_ += part;
    parts_.push_back(std::move(part));
  }
  held_ = std::move(folder);
  forget_ids();
}

void FolderMaker::keep_before() {
  before_.reset();
  OwnedFd copy(held_ ? ::fcntl(held_.get(), F_DUPFD_CLOEXEC, 0) : -1);
  if (held_ && !copy) return;
  before_ = Place{std::move(copy), parts_, path_};
}

Result<int> FolderMaker::open(std::string_view relative) {
  if (ids_.empty()) {
    struct stat info {};
    if (::fstat(root_, &info) != 0) return fail(last_os_error());
    ids_.push_back({info.st_dev, info.st_ino});
  }
  // Entries come folder by folder, often each one level below the last, or
  // in turns between two folders: the held folder, the one before it and
  // what lies below the held one are told from the text alone.
  std::string_view trimmed = relative;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (trimmed == path_) return current();
  if (before_ && trimmed == before_->path) {
    std::swap(held_, before_->folder);
    std::swap(parts_, before_->parts);
    std::swap(path_, before_->path);
    forget_ids();
    return current();
  }
  const bool below = path_.empty() || (trimmed.starts_with(path_) && trimmed[path_.size()] == '/');
  auto parts = relative_parts(below && !path_.empty() ? trimmed.substr(path_.size() + 1) : trimmed);
  if (!parts) return fail(os_error_text(EINVAL));
  if (auto folder = make_folders_beneath(below ? current() : root_, *parts)) {
    hold(std::move(*folder), std::move(*parts), below);
    return current();
  }
  keep_before();
  if (below) return walk_down(std::move(*parts), 0);

  std::size_t common = 0;
  while (common < parts_.size() && common < parts->size() && parts_[common] == (*parts)[common]) ++common;
  // Climbing from the held folder costs one call per level, walking down from
  // the root one per level too: take the shorter way. A folder opened in one
  // call has no identities on its way to check a climb against.
  const std::size_t up = parts_.size() - common;
  if (up > common || ids_.size() != parts_.size() + 1) {
    back_to_root();
  } else {
    for (std::size_t i = 0; i < up; ++i) {
      if (!climb_one()) {
        back_to_root();
        break;
      }
    }
  }
  return walk_down(std::move(*parts), parts_.size());
}

// Opens, and makes where missing, `parts` from index `from` on, below the
// held folder.
Result<int> FolderMaker::walk_down(std::vector<std::string> parts, std::size_t from) {
  for (std::size_t i = from; i < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    OwnedFd next(::openat(current(), name, folder_flags));
    if (!next && errno == ENOENT) {
      const bool made = ::mkdirat(current(), name, 0777) == 0;
      if (!made && errno != EEXIST) return fail(last_os_error());
      if (made) keep_owner_bits_at(current(), name, owner_folder_bits);
      next = OwnedFd(::openat(current(), name, folder_flags));
    }
    if (!next) return fail(last_os_error());
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) return fail(last_os_error());
    held_ = std::move(next);
    if (!path_.empty()) path_ += '/';
    path_ += parts[i];
    parts_.push_back(std::move(parts[i]));
    ids_.push_back({info.st_dev, info.st_ino});
  }
  return current();
}

bool leads_out_of(int root, std::string_view relative) {
  std::deque<std::string> todo = path_parts(relative);
  struct stat info {};
  if (::fstat(root, &info) != 0) return true;  // nothing can be told: assume the worst
  std::vector<struct stat> ids{info};          // each folder from the root down to the current one
  OwnedFd held;                                // the current folder, none at the root
  const auto current = [&] { return held ? held.get() : root; };
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == "..") {
      if (ids.size() == 1) return true;
      OwnedFd up(::openat(current(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!up || ::fstat(up.get(), &info) != 0 || !same_file(info, ids[ids.size() - 2])) return true;
      ids.pop_back();
      if (ids.size() == 1)
        held.reset();
      else
        held = std::move(up);
      continue;
    }
    if (::fstatat(current(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(info.st_mode)) {
      if (++links > max_links_followed) return false;  // the system gives up on such a loop too
      char target[PATH_MAX];
      const ssize_t length = ::readlinkat(current(), part.c_str(), target, sizeof target);
      if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return false;
      if (target[0] == '/') return true;
      const auto more = path_parts(std::string_view(target, static_cast<std::size_t>(length)));
      todo.insert(todo.begin(), more.begin(), more.end());
      continue;
    }
    // A file ends the path, or leads nowhere when more follows; so does a
    // folder that ends it.
    if (!S_ISDIR(info.st_mode) || todo.empty()) return false;
    OwnedFd next(::openat(current(), part.c_str(), folder_flags));
    if (!next || ::fstat(next.get(), &info) != 0) return false;
    ids.push_back(info);
    held = std::move(next);
  }
  return false;
}

}  // namespace karvo
