// An open folder whose entries are reached without ever following a symbolic link: for paths
// inside folders that someone else may have changed (a staging folder kept between attempts, an
// installed build being checked).
#pragma once
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "os/file.h"

namespace vk::os {

class Folder {
 public:
  enum class Kind { missing, folder, file, link, other };

  // Opens `path` itself as given; everything below it is reached through this handle.
  static Result<Folder> open(const std::filesystem::path& path);

  Folder(Folder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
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
  // it (links inside are removed, never followed). A missing entry is no error.
  Result<void> remove(std::string_view name) const;

 private:
  Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  Result<Folder> open_child(std::string_view name) const;

  int fd_;
  std::filesystem::path path_;
};

// The regular file at `relative` (names joined with "/") below `root`, read only, opened step by
// step as Folder::folder and Folder::file do: a link or an entry of the wrong kind fails it.
Result<File> open_below(const Folder& root, std::string_view relative);
// The same for reading and writing, making the way: missing folders and the file are created,
// and an entry of the wrong kind (a link, a file where a folder belongs, a folder, named pipe or
// device where the file belongs) is removed and made afresh.
Result<File> make_below(const Folder& root, std::string_view relative);

}  // namespace vk::os
