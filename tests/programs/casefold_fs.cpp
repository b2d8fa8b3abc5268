// A file system that ignores case and keeps it, for tests: the folder BACKING seen at MOUNT, each
// name found in any letters (ASCII) as NTFS, APFS and ext4 with casefold find it, and kept in the
// letters it was made with. Runs in the foreground until unmounted:
//   voskelin-test-casefold-fs BACKING MOUNT
#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string backing;

// The backing path of `path`: each component in the letters of an entry already there that
// differs only in case, or as given where there is none.
std::string real(const char* path) {
  std::string out = backing;
  std::string rest = path;
  std::size_t at = 0;
  while (at < rest.size()) {
    if (rest[at] == '/') {
      ++at;
      continue;
    }
    std::size_t end = rest.find('/', at);
    if (end == std::string::npos) end = rest.size();
    std::string name = rest.substr(at, end - at);
    at = end;
    struct stat st {};
    if (::lstat((out + "/" + name).c_str(), &st) != 0) {
      if (DIR* dir = ::opendir(out.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
          if (::strcasecmp(entry->d_name, name.c_str()) == 0) {
            name = entry->d_name;
            break;
          }
        }
        ::closedir(dir);
      }
    }
    out += "/" + name;
  }
  return out;
}

int result(int rc) { return rc < 0 ? -errno : rc; }

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi) return result(::fstat(static_cast<int>(fi->fh), st));
  return result(::lstat(real(path).c_str(), st));
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  DIR* dir = ::opendir(real(path).c_str());
  if (!dir) return -errno;
  while (dirent* entry = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buf, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  ::closedir(dir);
  return 0;
}

int fs_mkdir(const char* path, mode_t mode) { return result(::mkdir(real(path).c_str(), mode)); }
int fs_unlink(const char* path) { return result(::unlink(real(path).c_str())); }
int fs_rmdir(const char* path) { return result(::rmdir(real(path).c_str())); }
int fs_symlink(const char* target, const char* path) { return result(::symlink(target, real(path).c_str())); }
int fs_link(const char* from, const char* to) { return result(::link(real(from).c_str(), real(to).c_str())); }
int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi) return result(::fchmod(static_cast<int>(fi->fh), mode));
  return result(::chmod(real(path).c_str(), mode));
}
int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  return result(::lchown(real(path).c_str(), uid, gid));
}
int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi) return result(::ftruncate(static_cast<int>(fi->fh), size));
  return result(::truncate(real(path).c_str(), size));
}
int fs_utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  if (fi) return result(::futimens(static_cast<int>(fi->fh), times));
  return result(::utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int fs_readlink(const char* path, char* buf, size_t size) {
  ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
  // The target in the letters of an entry already there: a rename replaces it, whatever its case.
  return result(static_cast<int>(
      ::syscall(SYS_renameat2, AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags)));
}

int fs_open(const char* path, fuse_file_info* fi) {
  int fd = ::open(real(path).c_str(), fi->flags & ~O_NOFOLLOW);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  int fd = ::open(real(path).c_str(), fi->flags, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int fs_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return result(static_cast<int>(::pread(static_cast<int>(fi->fh), buf, size, offset)));
}

int fs_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return result(static_cast<int>(::pwrite(static_cast<int>(fi->fh), buf, size, offset)));
}

int fs_statfs(const char* path, struct statvfs* st) { return result(::statvfs(real(path).c_str(), st)); }
int fs_release(const char*, fuse_file_info* fi) { return result(::close(static_cast<int>(fi->fh))); }
int fs_fsync(const char*, int, fuse_file_info* fi) { return result(::fsync(static_cast<int>(fi->fh))); }
int fs_fsyncdir(const char*, int, fuse_file_info*) { return 0; }
int fs_fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  return result(::fallocate(static_cast<int>(fi->fh), mode, offset, length));
}
int fs_access(const char* path, int mask) { return result(::access(real(path).c_str(), mask)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BACKING MOUNT\n", argv[0]);
    return 2;
  }
  char* real_backing = ::realpath(argv[1], nullptr);
  if (!real_backing) {
    std::perror(argv[1]);
    return 1;
  }
  backing = real_backing;
  std::free(real_backing);
  fuse_operations ops{};
  ops.getattr = fs_getattr;
  ops.readlink = fs_readlink;
  ops.mkdir = fs_mkdir;
  ops.unlink = fs_unlink;
  ops.rmdir = fs_rmdir;
  ops.symlink = fs_symlink;
  ops.rename = fs_rename;
  ops.link = fs_link;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.truncate = fs_truncate;
  ops.open = fs_open;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.statfs = fs_statfs;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.readdir = fs_readdir;
  ops.fsyncdir = fs_fsyncdir;
  ops.access = fs_access;
  ops.create = fs_create;
  ops.utimens = fs_utimens;
  ops.fallocate = fs_fallocate;
  // In the foreground and on one thread, so that names are looked up one request at a time; the
  // kernel keeps no name it looked up, since another name in other letters may change it.
  char* args[] = {argv[0],
                  const_cast<char*>("-f"),
                  const_cast<char*>("-s"),
                  const_cast<char*>("-o"),
                  const_cast<char*>("default_permissions,entry_timeout=0,negative_timeout=0,attr_timeout=0"),
                  argv[2],
                  nullptr};
  return fuse_main(6, args, &ops, nullptr);
}
