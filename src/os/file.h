// An open file: reading, writing at the file position or at offsets, truncation, flushing.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"
#include "os/handle.h"

namespace vk::os {

// What the file system says of a file, such that any write, new name or change of mode since
// moves at least one field: its change time is the system's to set, never a program's.
struct Identity {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds since 1970, as File::modified()
  std::int64_t changed = 0;   // when its bytes, names or mode last changed, the same way
  std::array<std::uint8_t, 16> id{};  // the file's number on its device (inode, file id)
  std::uint64_t device = 0;           // the device or volume it lives on
  bool operator==(const Identity&) const = default;
};

// The file systems that the launcher tells apart: those that share blocks between files.
enum class FileSystem { other, btrfs, xfs, refs };

class File : public Reader {
 public:
  enum class Mode {
    read,        // existing file, reading only
    read_write,  // created when missing, never truncated
  };

  // Errors name the call and the path, as every error of the file does.
  static Result<File> open(const std::filesystem::path& path, Mode mode);

  File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = kNoHandle; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  ~File() override;

  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  // Reads up to out.size() bytes at `offset` without moving the file position.
  Result<std::size_t> read_at(std::span<std::uint8_t> out, std::uint64_t offset);
  Result<void> write_all(std::span<const std::uint8_t> bytes);
  Result<void> write_all(std::string_view bytes);
  Result<void> seek(std::uint64_t offset);
  Result<void> truncate(std::uint64_t length);
  // Makes the file `length` bytes long with room for each of them on the device, so that bytes
  // written to it through a mapping cannot meet a full disk (a fault there ends the process);
  // fails with the system's error where the room is not there.
  Result<void> allocate(std::uint64_t length);
  Result<std::uint64_t> size();
  // Flushes the file's data to the storage device.
  Result<void> sync();
  // Leaves the file writable by no one and readable by everyone, runnable too when `program`
  // (mode 0555 or 0444 here); an open handle keeps writing.
  Result<void> make_read_only(bool program);
  // Lets its owner write the file again (mode 0644 here).
  Result<void> make_writable();
  // Whether the file has more than one name: writing into it would change it under the others.
  Result<bool> shared();
  // When its bytes were last written, in nanoseconds since 1970 by the system's clock. Giving it
  // another name or another mode leaves this as it is.
  Result<std::int64_t> modified();
  // Its size, times, number and device, read at once.
  Result<Identity> identity();
  // Starts writing the given range of the file to the storage device without waiting for it,
  // so that a later sync() has less left to wait for. Only a hint: where the system has no
  // such call it does nothing.
  Result<void> start_sync(std::uint64_t offset, std::uint64_t length);
  // The file system the file lives on; `other` where the system does not say.
  FileSystem file_system();
  // The unit of clone_range(): offsets and lengths are whole multiples of it (the file system's
  // block; on Windows the cluster of a volume that shares blocks). 0 where the system does not
  // say, or on Windows shares no blocks; clone_range() may still refuse where it is not 0.
  std::uint64_t clone_unit();
  // Makes bytes [to_offset, to_offset + length) of this file (open for writing) share the blocks
  // of `from`'s at `from_offset`, as if they were written there, with no bytes moved; the file
  // position stays. False where the system refuses (another file system or volume, no block
  // sharing, a range off the unit); the range is then to be written like any other, whatever
  // part of it the system may have shared before it stopped.
  bool clone_range(const File& from, std::uint64_t from_offset, std::uint64_t length, std::uint64_t to_offset);
  // Says the given range will be read soon, so that the system starts reading it from the device
  // now. Only a hint, as will_read_through().
  void will_read(std::uint64_t offset, std::uint64_t length);
  // Says the file will be read from start to end, so that the system reads further ahead. Only a
  // hint: where the system has no such call it does nothing.
  void will_read_through();
  // Closes now, reporting the error of closing.
  Result<void> close();

 private:
  friend class Folder;
  friend class Mapping;
  explicit File(Handle fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  Handle fd_;
  std::filesystem::path path_;  // named in errors
};

}  // namespace vk::os
