// An open folder whose entries are reached without ever following a symbolic link: for paths
// inside folders that someone else may have changed (a staging folder kept between attempts, an
// installed build being checked).
#pragma once
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "os/file.h"
#include "os/handle.h"

namespace vk::os {

// How a file was given a second name without writing its bytes again.
enum class Linked {
  none,       // the file system refused every way asked for: the bytes must be copied
  clone,      // a file of its own that shares the blocks; a change to either copies what it changes
  hard_link,  // one file with two names: a change through one shows through the other
};

// The ways of linking to try, in this order; the others are refused as if the file system did
// not offer them (a copy of a file that must not be shared, a test of the copy that follows).
struct LinkWays {
  bool clone = true;
  bool hard_link = true;
};

class Folder {
 public:
  enum class Kind { missing, folder, file, link, other };

  // Opens `path` itself as given; everything below it is reached through this handle.
  static Result<Folder> open(const std::filesystem::path& path);

  Folder(Folder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = kNoHandle; }
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  ~Folder();

  const std::filesystem::path& path() const { return path_; }

  // What the entry `name` is, the link itself for a link.
  Result<Kind> kind(std::string_view name) const;
  // The folder `name`; a link there fails ("Too many levels of symbolic links"), and so does
  // anything else that is not a folder ("Not a directory").
  Result<Folder> folder(std::string_view name) const;
  // Creates the folder `name` when it is missing, then opens it as folder() does.
  Result<Folder> make_folder(std::string_view name) const;
  // The regular file `name`; Mode::read_write creates it when missing and never truncates. A
  // link fails as in folder(); a folder, named pipe or device fails with "not a regular file"
  // without waiting for a writer or touching the device.
  Result<File> file(std::string_view name, File::Mode mode) const;
  // Removes the entry `name` whatever it is: a link itself, a file, a folder with everything in
  // it (links inside are removed, never followed), read-only folders of its owner too. A missing
  // entry is no error.
  Result<void> remove(std::string_view name) const;

 private:
  friend Linked link_below(const Folder& from, const Folder& to, std::string_view relative, unsigned mode,
                           LinkWays ways);
  Folder(Handle fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  Result<Folder> open_child(std::string_view name) const;
  Linked link_into(const Folder& to, std::string_view name, unsigned mode, LinkWays ways) const;

  Handle fd_;
  std::filesystem::path path_;
};

// The regular file at `relative` (names joined with "/") below `root`, read only, opened step by
// step as Folder::folder and Folder::file do: a link or an entry of the wrong kind fails it.
Result<File> open_below(const Folder& root, std::string_view relative);
// The same for reading and writing, making the way: missing folders and the file are created,
// and an entry of the wrong kind (a link, a file where a folder belongs, a folder, named pipe or
// device where the file belongs) is removed and made afresh.
Result<File> make_below(const Folder& root, std::string_view relative);

// Removes the entry at `relative` below `root` as Folder::remove does, the folders on the way
// reached as open_below does; a missing entry or folder on the way is no error.
Result<void> remove_below(const Folder& root, std::string_view relative);

// Gives the regular file at `relative` below `from` the same path below `to` without copying
// its bytes: a clone where the file system makes one, else a hard link, as `ways` allows. The
// folders on the way are reached as open_below does below `from` and as make_below does below
// `to`; whatever is at the new path is removed first. The new name gets `mode` (through a hard
// link the file itself does), and a clone is flushed to the device. `none` when no way worked
// (another file system, a refusal, no regular file there): the caller copies the bytes.
Linked link_below(const Folder& from, const Folder& to, std::string_view relative, unsigned mode, LinkWays ways);

}  // namespace vk::os
