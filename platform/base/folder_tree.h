#pragma once
// Folder trees walked and changed by descriptor. Every step below a starting
// folder opens names relative to the folder before it and never follows a
// link, so no name inside a tree can lead out of it, whatever links the tree
// holds. A walk holds a fixed handful of descriptors, whatever the depth, so
// neither deep trees nor a low open-file limit change what it does; paths
// longer than the system's path limit are never formed.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/result.h"

namespace karvo {

// The folder at `path`, every link on the way followed: the data root and
// the folders the launcher made in it, where a walk starts.
Result<OwnedFd> open_folder(const char* path);

// The folder `name` inside the folder `parent` (AT_FDCWD for a path), opened
// for walking. Only the last component of `name` is kept from being a link:
// a path's earlier components are followed, which is how a walk reaches its
// starting folder (the data root may lie behind a link of the user's own).
Result<OwnedFd> open_folder_at(int parent, const char* name);

// The names in the open folder `dir`, "." and ".." left out, in the order
// the system lists them.
Result<std::vector<std::string>> folder_names(int dir);

// Creates or truncates the file `name` inside the folder `dir` for writing,
// with mode 0666 (less the umask); a link in its place is refused (ELOOP),
// never written through.
Result<OwnedFd> create_file_at(int dir, const char* name);

// Removes `name` inside `parent` with everything below it, depth first, with
// unlinkat; links met on the way, and `name` itself when it is one, are
// removed as links. An entry that does not exist is no error. The first
// failing system call ends the removal with its text; the tree may then be
// half removed.
Result<> remove_tree_at(int parent, const char* name);

// Bytes below `name` inside `parent`, links not followed: a folder counts the
// sum of its entries (not its own size), anything else its own size (a link
// the length of its target text). What cannot be examined counts 0.
std::uint64_t tree_size_at(int parent, const char* name);

// The "/"-separated parts of a relative path without empty and "." parts; no
// part when the path holds "..", which no walk below a folder may take.
std::optional<std::vector<std::string>> relative_parts(std::string_view relative);

// Opens and creates folders below one folder only, never through a link: a
// link or a file in the way fails with the system call's own text and nothing
// is ever made outside. A folder is opened by its whole path in one call that
// refuses links (make_folders_beneath), so a deep folder costs one call, not
// one per level. Where that call is not to be had, or something is in the
// way, the walk goes one component at a time, each opened relative to the one
// before with O_NOFOLLOW. The two most recently opened folders stay open:
// consecutive entries of one folder, and entries that take two folders in
// turns, cost no system call, and a walk to a folder below the last one
// starts from it.
class FolderMaker {
 public:
  explicit FolderMaker(int root) : root_(root) {}

  // The folder `relative` below the root, with every missing folder on the
  // way made with mode 0777 (less the umask, the owner's bits kept). The descriptor belongs to the
  // maker and stays valid until its next call.
  Result<int> open(std::string_view relative);

 private:
  struct Identity {
    dev_t dev;
    ino_t ino;
  };
  struct Place {
    OwnedFd folder;  // none at the root
    std::vector<std::string> parts;
    std::string path;
  };
  int current() const { return held_ ? held_.get() : root_; }
  bool climb_one();
  void back_to_root();
  void forget_ids() {
    if (ids_.size() > 1) ids_.erase(ids_.begin() + 1, ids_.end());
  }
  void hold(OwnedFd folder, std::vector<std::string> parts, bool below);
  void keep_before();
  Result<int> walk_down(std::vector<std::string> parts, std::size_t from);

  int root_;
  OwnedFd held_;                    // the folder at parts_, or none at the root
  std::vector<std::string> parts_;  // the held folder's path below the root
  std::string path_;                // the same, joined with "/"
  std::optional<Place> before_;     // the folder held before, when it is still open
  // The identity of each folder on the held path, when it was walked name by
  // name; only the root's after a folder was opened in one call or taken
  // back from before_.
  std::vector<Identity> ids_;
};

// Follows `relative` below `root` as the system would resolve it, links
// included, and answers true when the resolution climbs above `root` at any
// point (an absolute link target counts as climbing out). A path that leads
// nowhere (a missing entry, a loop of links, a file in the middle) does not
// lead out.
bool leads_out_of(int root, std::string_view relative);

}  // namespace karvo
