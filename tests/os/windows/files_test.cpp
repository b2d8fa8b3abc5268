// Files and folders on Windows: UTF-8 names, paths past 260 characters, read-only files, the
// lock, and the links, junctions and other reparse points that are never gone through.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "os/disk.h"
#include "os/file.h"
#include "os/folder.h"
#include "os/lock.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/random.h"
#include "os/walk.h"
#include "os/whole_file.h"
#include "tests/support/temp_dir.h"

namespace vk::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "kind relative size" for every entry under `root`.
std::vector<std::string> listing(const fs::path& root) {
  // Entries stay in the order in which the walk reports them, and the tests compare the whole
  // vector, so that order is part of what they check. A walk that fails midway adds an "error"
  // entry at the end, so a partial listing can't pass for a complete one.
  std::vector<std::string> seen;
  auto walked = walk(root, [&](const WalkEntry& entry) -> Result<void> {
    const char* kind = entry.kind == WalkEntry::Kind::folder ? "folder"
                       : entry.kind == WalkEntry::Kind::file ? "file"
                       : entry.kind == WalkEntry::Kind::link ? "link"
                                                             : "other";
    // A size follows only a file's name: a four-byte file gives "file target/inside.txt 4", its
    // folder just "folder target".
    seen.push_back(std::string(kind) + " " + entry.relative +
                   (entry.kind == WalkEntry::Kind::file ? " " + std::to_string(entry.size) : ""));
    return {};
  });
  if (!walked) seen.push_back("error " + walked.error().text());
  return seen;
}

std::wstring wide(std::string_view text) {
  // UTF-8 never needs more UTF-16 units than it has bytes, so the byte count is room enough.
  // "Игра" is 8 bytes and becomes 4 units, and the resize below cuts the string to what was
  // written. For empty text the call returns 0 and the result is empty.
  std::wstring out(text.size(), L'\0');
  out.resize(static_cast<std::size_t>(
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()))));
  return out;
}

// Makes `link` a junction to the folder `target`; false where the system refuses.
bool make_junction(const std::wstring& link, const std::wstring& target) {
  // A junction is a folder that carries reparse data, so an empty folder has to exist first. A
  // name already taken fails here, before anything is changed.
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  // A folder opens as a handle only with the backup flag. The reparse flag addresses the folder
  // itself and not whatever it may lead to.
  HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  // The substitute name is what the system follows and needs the prefix of the NT namespace, so
  // the target has to be an absolute path. The plain target is stored as well, as the name to
  // show.
  const std::wstring substitute = L"\\??\\" + target;
  // The header takes 16 bytes: tag, data length, a reserved field, then offset and length of both
  // names. Both names follow with their terminators. A target of 10 characters gives a substitute
  // of 14 and a buffer of 16 + 26 * 2 = 68 bytes.
  std::vector<unsigned char> buffer(16 + (substitute.size() + target.size() + 2) * sizeof(wchar_t));
  // Stores the low byte first and keeps 16 bits. Fields that are not set, the reserved one at 6
  // and the substitute's offset at 8, stay zero from the vector's own initialisation.
  auto put16 = [&](std::size_t at, std::size_t value) {
    buffer[at] = static_cast<unsigned char>(value);
    buffer[at + 1] = static_cast<unsigned char>(value >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, 4);
  // The length counts only what follows the first 8 bytes, so 60 for the buffer of 68. The system
  // refuses data whose length doesn't agree with the size passed in.
  put16(4, buffer.size() - 8);
  put16(10, substitute.size() * 2);
  // The second name starts behind the first and its terminator: with 14 characters that is 28 + 2
  // = 30. The lengths at 10 and 14 leave the terminators out.
  put16(12, substitute.size() * 2 + 2);
  put16(14, target.size() * 2);
  std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * 2);
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * 2, target.c_str(), (target.size() + 1) * 2);
  DWORD returned = 0;
  bool made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                              0, &returned, nullptr) != 0;
  CloseHandle(handle);
  // Without this a refused junction would stay as an ordinary empty folder and turn up in the
  // listing at the end of the test.
  if (!made) RemoveDirectoryW(link.c_str());
  return made;
}

bool reparse_point(const std::wstring& path) {
  // The attributes are those of the link itself, not of its target. The failure value has every
  // bit set, so it must be ruled out first, or a missing path would count as a reparse point.
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

TEST(WindowsFiles, LinksAndJunctionsAreNeverGoneThrough) {
  test::TempDir dir;
  test::write_file(dir / "target/inside.txt", "kept");
  const std::wstring base = dir.path().wstring() + L"\\";
  const std::wstring target = base + L"target";
  std::vector<std::string> planted;
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // A successful return is not taken as enough: the name must also carry the reparse attribute, or
  // the checks below would run against an ordinary entry.
  if (CreateSymbolicLinkW((base + L"folder-link").c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged) &&
      reparse_point(base + L"folder-link")) {
    planted.push_back("folder-link");
  }
  if (CreateSymbolicLinkW((base + L"file-link").c_str(), (target + L"\\inside.txt").c_str(), kUnprivileged) &&
      reparse_point(base + L"file-link")) {
    planted.push_back("file-link");
  }
  if (make_junction(base + L"junction", target)) planted.push_back("junction");
  // One kind of link is enough to go on, since the loop works through whatever could be planted.
  // The skip is for a system that made none of the three.
  if (planted.empty()) GTEST_SKIP() << "this system makes neither links nor junctions here (Wine does not)";

  auto root = Folder::open(dir.path());
  ASSERT_TRUE(root);
  for (const std::string& name : planted) {
    // The fallback differs from the expected kind, so a failed query shows up as a mismatch. The
    // same holds for the other value_or calls in these tests.
    EXPECT_EQ(root->kind(name).value_or(Folder::Kind::other), Folder::Kind::link) << name;
    auto folder = root->folder(name);
    ASSERT_FALSE(folder) << name;
    // The reason is worded as POSIX words ELOOP, here on Windows too, so callers see one text for
    // a link in the way.
    EXPECT_EQ(folder.error().text(), "open " + os::path_text(dir / name) + ": Too many levels of symbolic links");
    EXPECT_FALSE(root->file(name, File::Mode::read)) << name;
    EXPECT_FALSE(open_below(*root, name + "/inside.txt")) << name;
    // Making is different from opening: a link in the way is no error but gives place to a real
    // folder of the same name, and the new inside.txt goes in there. The target's own inside.txt
    // must not be touched, which the read after the loop confirms.
    auto made = make_below(*root, name + "/inside.txt");
    ASSERT_TRUE(made) << name << ": " << made.error().text();
    // Assigning an error destroys the File held in the result and so gives up its handle before
    // the folder around it is removed.
    made = std::unexpected(Error("closed"));
    EXPECT_EQ(root->kind(name).value_or(Folder::Kind::other), Folder::Kind::folder) << name << " was made afresh";
    ASSERT_TRUE(root->remove(name)) << name;
  }
  EXPECT_EQ(test::read_file(dir / "target/inside.txt"), "kept");
  // Each pass removed the folder made in place of its link, so just the target is left, with its
  // four bytes.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"folder target", "file target/inside.txt 4"}));
}

TEST(WindowsFiles, NamesInUtf8AreTheNamesOnTheDisk) {
  test::TempDir dir;
  auto root = Folder::open(dir.path());
  ASSERT_TRUE(root) << root.error().text();
  // Every file gets its own relative name as content, so the sizes in the listing are UTF-8 byte
  // counts: "é" gives 2, and "日本/語.txt" gives 6 + 1 + 3 + 4 = 14.
  for (std::string relative : {"Игра/данные.pak", "é", "日本/語.txt", "a b/c d.txt"}) {
    auto file = make_below(*root, relative);
    ASSERT_TRUE(file) << relative << ": " << file.error().text();
    ASSERT_TRUE(file->write_all(relative));
  }
  ASSERT_TRUE(save(dir / "сохранено.json", "{}"));
  // The system's own calls see the names as written.
  std::wstring probe = dir.path().wstring() + L"\\" + wide("Игра") + L"\\" + wide("данные.pak");
  EXPECT_NE(GetFileAttributesW(probe.c_str()), INVALID_FILE_ATTRIBUTES);
  // The order expected is that of the UTF-8 bytes, with a folder just before its contents: "a" is
  // 61, "é" starts with C3, "И" with D0, "с" with D1 and "日" with E6.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{
                                     "folder a b", "file a b/c d.txt 11", "file é 2", "folder Игра",
                                     "file Игра/данные.pak 25", "file сохранено.json 2", "folder 日本",
                                     "file 日本/語.txt 14"}));
  EXPECT_EQ(read_file(dir / "сохранено.json").value_or("failed"), "{}");
  auto read = open_below(*root, "Игра/данные.pak");
  ASSERT_TRUE(read) << read.error().text();
}

TEST(WindowsFiles, PathsPastTheOldLimitOf260Characters) {
  test::TempDir dir;
  auto root = Folder::open(dir.path());
  ASSERT_TRUE(root);
  // Each folder name ends in the length reached so far, which keeps the names distinct: the first
  // ends in 0 and is 24 characters with its slash, so the second ends in 24. Single names stay
  // short, and only the path as a whole passes the limit.
  std::string relative;
  while (relative.size() < 400) relative += "folder-of-a-long-name-" + std::to_string(relative.size()) + "/";
  relative += "file.bin";
  ASSERT_GT(os::path_text(dir.path() / os::to_path(relative)).size(), 400u);
  {
    // The file is closed at the end of this scope, before it is read by its path and its tree is
    // removed.
    auto file = make_below(*root, relative);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE(file->write_all("bytes"));
    ASSERT_TRUE(file->sync());
  }
  const fs::path deep = dir.path() / os::to_path(relative);
  // The whole long path is handed over here, while make_below got an open folder and a path below
  // it. Both ways have to get past the limit.
  ASSERT_TRUE(save(deep.parent_path() / "saved.json", "[]"));
  EXPECT_EQ(read_file(deep).value_or("failed"), "bytes");
  EXPECT_EQ(read_file(deep.parent_path() / "saved.json").value_or("failed"), "[]");
  auto seen = listing(dir.path());
  // "saved.json" sorts behind "file.bin" in the deepest folder and so comes last. Cutting at the
  // last slash gives that folder, and "[]" is 2 bytes.
  EXPECT_EQ(seen.back(), "file " + relative.substr(0, relative.rfind('/')) + "/saved.json 2");
  // Nothing has made the folder "locked" before, so taking the lock has to make it. The lock is a
  // temporary that ends with this statement, and so is free again before the tree is removed.
  ASSERT_TRUE(lock(deep.parent_path() / "locked"));
  // Up to the first slash the path is just the outermost folder, so one call has to take down the
  // whole deep tree.
  ASSERT_TRUE(remove_below(*root, relative.substr(0, relative.find('/'))));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WindowsFiles, ReadOnlyFilesAreRemovedWithTheirFolders) {
  test::TempDir dir;
  auto root = Folder::open(dir.path());
  ASSERT_TRUE(root);
  {
    auto file = make_below(*root, "build/bin/game.exe");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("MZ"));
    ASSERT_TRUE(file->make_read_only(true));
    // Windows checks the read-only attribute when a file is opened, so this handle keeps the
    // access it got. The four bytes join the two of "MZ", hence the size of 6 below.
    EXPECT_TRUE(file->write_all("more")) << "an open handle keeps writing";
  }
  std::wstring name = dir.path().wstring() + L"\\build\\bin\\game.exe";
  EXPECT_NE(GetFileAttributesW(name.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  auto reopened = open_below(*root, "build/bin/game.exe");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->size().value_or(0), 6u);
  // A handle that only reads flushes a read-only file too, which stays read-only.
  auto synced = reopened->sync();
  EXPECT_TRUE(synced) << synced.error().text();
  EXPECT_NE(GetFileAttributesW(name.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  auto written = make_below(*root, "build/bin/written.dat");
  // This handle stays open on purpose: the reader's sync below has to succeed while a writer still
  // has the file open.
  ASSERT_TRUE(written && written->write_all("x"));
  auto reader = open_below(*root, "build/bin/written.dat");
  ASSERT_TRUE(reader);
  synced = reader->sync();
  EXPECT_TRUE(synced) << "while another handle writes: " << synced.error().text();
  // The writer goes first, so the marks below are set and cleared through the reading handle
  // alone.
  written = std::unexpected(Error("closed"));
  // A handle that only reads marks the file read-only and writable again, as fchmod does.
  ASSERT_TRUE(reader->make_read_only(false));
  std::wstring written_name = dir.path().wstring() + L"\\build\\bin\\written.dat";
  EXPECT_NE(GetFileAttributesW(written_name.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  ASSERT_TRUE(reader->make_writable());
  EXPECT_EQ(GetFileAttributesW(written_name.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  // Both readers are closed before game.exe is replaced and the tree removed, so no handle of this
  // test can stand in the way.
  reader = std::unexpected(Error("closed"));
  reopened = std::unexpected(Error("closed"));
  // The name still belongs to the read-only file of six bytes. The new content has to take its
  // place in spite of the mark.
  ASSERT_TRUE(write_new_file(dir / "build/bin/game.exe", "new", true));
  EXPECT_EQ(read_file(dir / "build/bin/game.exe").value_or("failed"), "new");
  {
    auto file = open_below(*root, "build/bin/game.exe");
    ASSERT_TRUE(file);
  }
  // Leaves a file that is surely read-only for the removal below, since the test doesn't check
  // which mark write_new_file gave to game.exe.
  auto again = make_below(*root, "build/bin/data.pak");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->make_read_only(false));
  again = std::unexpected(Error("closed"));
  // One call on a folder that isn't empty: it has to clear the tree and get past the read-only
  // mark, which by itself makes Windows refuse to delete a file.
  auto removed = root->remove("build");
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WindowsFiles, HardLinksShareTheFileAndItsReadOnlyMark) {
  test::TempDir dir;
  auto root = Folder::open(dir.path());
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->make_folder("a"));
  ASSERT_TRUE(root->make_folder("b"));
  auto from = root->folder("a");
  auto to = root->folder("b");
  ASSERT_TRUE(from && to);
  {
    auto file = make_below(*from, "data/x.pak");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("shared"));
  }
  // Folder "b" is still empty, so the folder "data" in it has to be made on the way. Mode 0444 has
  // no write bit, so the file gets the read-only mark. The mark belongs to the file and not to one
  // of its names, which is why the check below finds it under "a".
  EXPECT_EQ(link_below(*from, *to, "data/x.pak", 0444, LinkWays{}), Linked::hard_link);
  auto linked = open_below(*to, "data/x.pak");
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked->shared().value_or(false));
  std::wstring original = dir.path().wstring() + L"\\a\\data\\x.pak";
  EXPECT_NE(GetFileAttributesW(original.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  // With both ways ruled out nothing is left to try. That is answered with `none`, as is a source
  // that doesn't exist.
  EXPECT_EQ(link_below(*from, *to, "data/x.pak", 0444, LinkWays{.clone = false, .hard_link = false}), Linked::none);
  EXPECT_EQ(link_below(*from, *to, "data/missing", 0444, LinkWays{}), Linked::none);
}

// A volume that shares no blocks between files (NTFS, and whatever Wine gives) has no unit for
// them and refuses a range with the file as it was, its size too.
TEST(WindowsFiles, ARangeCloneIsRefusedWithTheFileAsItWasWithoutBlockSharing) {
  test::TempDir dir;
  std::string bytes(256 << 10, 'a');
  // The first term repeats every 256 bytes, and the second adds one for each block of 4096. Block
  // 0 starts with 0 and block 1 with 1, so no two of the 64 blocks are alike.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  test::write_file(dir / "source", bytes);
  test::write_file(dir / "staged", "staged");
  auto source = File::open(dir / "source", File::Mode::read);
  auto staged = File::open(dir / "staged", File::Mode::read_write);
  ASSERT_TRUE(source && staged);
  EXPECT_EQ(staged->file_system(), FileSystem::other);
  EXPECT_EQ(staged->clone_unit(), 0u);
  EXPECT_FALSE(staged->clone_range(*source, 0, 64 << 10, 64 << 10));
  EXPECT_FALSE(staged->clone_range(*source, 0, 64 << 10, 0));
  // Both refused calls name 65536, far beyond the six bytes of `staged`, so any growth left behind
  // by an attempt would show in the size.
  EXPECT_EQ(staged->size().value_or(0), 6u);
  ASSERT_TRUE(staged->close());
  EXPECT_EQ(test::read_file(dir / "staged"), "staged");
}

TEST(WindowsFiles, IdentityNamesTheFileAndMovesWithItsWritesAndReadOnlyMark) {
  test::TempDir dir;
  auto root = Folder::open(dir.path());
  ASSERT_TRUE(root);
  // Opens the file anew on each call, so the answer doesn't come from an older handle, and closes
  // it on return. The checks are EXPECT because a fatal assertion can't be used in a function that
  // returns a value.
  auto identity = [&](std::string_view name) {
    auto file = open_below(*root, name);
    EXPECT_TRUE(file);
    auto seen = file->identity();
    EXPECT_TRUE(seen) << seen.error().text();
    EXPECT_EQ(seen->modified, *file->modified());
    return *seen;
  };
  {
    auto file = make_below(*root, "f");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("12345"));
  }
  const Identity first = identity("f");
  EXPECT_EQ(first.size, 5u);
  EXPECT_NE(first.device, 0u);
  // Nothing happened to the file in between, so the identity has to be equal as a whole. Opening
  // and reading it must not count as a change.
  EXPECT_EQ(identity("f"), first);
  ASSERT_TRUE(root->make_folder("b"));
  auto other = root->folder("b");
  ASSERT_TRUE(other);
  // Cloning is ruled out because a clone would be a file of its own with another id. Mode 0644
  // keeps the write bit, so the file isn't marked read-only yet.
  ASSERT_EQ(link_below(*root, *other, "f", 0644, LinkWays{.clone = false}), Linked::hard_link);
  EXPECT_EQ(identity("b/f").id, first.id);
  {
    auto file = make_below(*root, "g");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("abcde"));
  }
  // "g" has the same size and lies on the same volume, so the id alone tells the two files apart.
  EXPECT_NE(identity("g").id, first.id);
  EXPECT_EQ(identity("g").device, first.device);
  // Marked read-only once the clock, seen on a file of its own, has passed its last change.
  Identity last = identity("f");
  // File times move in steps. A mark set within the step of the last change could carry the same
  // time and fail the comparison below, so probes are written until one shows a later time.
  for (;;) {
    auto probe = make_below(*root, "probe");
    ASSERT_TRUE(probe);
    ASSERT_TRUE(probe->write_all("x"));
    if (probe->identity()->changed > last.changed) break;
  }
  {
    auto file = open_below(*root, "f");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->make_read_only(false));
  }
  const Identity marked = identity("f");
  EXPECT_GT(marked.changed, last.changed);
  // Marking touches the attributes and not the content, so only the change time moves on.
  EXPECT_EQ(marked.modified, first.modified);
}

TEST(WindowsFiles, SaveReplacesTheFileWholeAndLeavesNoTemporary) {
  test::TempDir dir;
  ASSERT_TRUE(save(dir / "state.json", "first"));
  auto saved = save(dir / "state.json", "second, longer");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(read_file(dir / "state.json").value_or("failed"), "second, longer");
  EXPECT_EQ(test::entries(dir.path()), std::vector<std::string>{"state.json"});
  // Holds a save that is begun but not put in place. Dropping it has to remove its temporary file
  // and leave state.json alone.
  auto pending = begin_save(dir / "state.json", "third");
  ASSERT_TRUE(pending);
  pending = std::unexpected(Error("dropped"));
  EXPECT_EQ(test::entries(dir.path()), std::vector<std::string>{"state.json"});
  ASSERT_TRUE(sync_folder(dir.path()));
  // "second, longer" has 14 bytes, one more than the limit. The error also shows that the dropped
  // "third", with 5 bytes, did not get into the file.
  EXPECT_EQ(read_file(dir / "state.json", 13).error().text(),
            "read " + os::path_text(dir / "state.json") + ": file larger than 13 bytes");
  EXPECT_EQ(read_file(dir.path(), 100).error().text(), "read " + os::path_text(dir.path()) + ": not a regular file");
  ASSERT_FALSE(create_private(dir / "state.json", "x")) << "an existing file is left alone";
  ASSERT_TRUE(create_private(dir / "secret.key", "key"));
  EXPECT_EQ(read_file(dir / "secret.key").value_or("failed"), "key");
}

// Ends the process `pid` when the test leaves, however it leaves.
struct Ender {
  int pid;
  ~Ender() {
    // For a process that no longer exists the open normally fails, and there is nothing to do.
    if (HANDLE running = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
      TerminateProcess(running, 9);
      CloseHandle(running);
    }
  }
};

TEST(WindowsLock, ExclusiveInThisProcessAndAnother) {
  test::TempDir dir;
  {
    // The lock also shuts out a second attempt from the same process. The end of this scope frees
    // it, so that the child can take it.
    auto first = lock(dir.path());
    ASSERT_TRUE(first) << first.error().text();
    auto second = lock(dir.path());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().text().starts_with("Лаунчер уже занят: lock " + os::path_text(dir / "update.lock") + ": "))
        << second.error().text();
  }
  HANDLE read_end = nullptr, write_end = nullptr;
  // The handles are not inheritable as created here, so passing the write end to the child is left
  // to Process::start.
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  Command holder;
  holder.program = VK_OS_CHILD;
  holder.arguments = {"lock", os::path_text(dir.path())};
  holder.output = write_end;
  auto process = Process::start(holder);
  // With this copy still open, the read below would wait forever if the child ended without a
  // word.
  CloseHandle(write_end);
  ASSERT_TRUE(process) << process.error().text();
  // Declared after `process`, so it is destroyed before it on an early return. Being optional, it
  // can also end the child midway through the test.
  std::optional<Ender> ender;
  ender.emplace(process->pid());
  // Exactly the 7 bytes of "locked\n", with no terminator, so the string is built from the count
  // read. The read waits until the child has spoken, and only then is the lock tried.
  char said[7] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(read_end, said, 7, &got, nullptr));
  ASSERT_EQ(std::string(said, got), "locked\n");
  EXPECT_FALSE(lock(dir.path())) << "held by the child";
  ender.reset();
  // TerminateProcess only sets the ending going. The lock is sure to be free once the wait has
  // returned.
  ASSERT_TRUE(process->wait());
  CloseHandle(read_end);
  EXPECT_TRUE(lock(dir.path())) << "free once the holder ended";
}

TEST(WindowsSystem, DataFolderDiskAndRandom) {
  auto data = user_data_folder("com.example.app");
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(os::path_text(data->filename()), "com.example.app");
  const char* local = std::getenv("LOCALAPPDATA");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(os::path_text(data->parent_path()), std::string(local));
  auto self = executable_path();
  ASSERT_TRUE(self);
  EXPECT_TRUE(path_text(*self).ends_with(".exe")) << path_text(*self);
  EXPECT_TRUE(fs::exists(*self));

  test::TempDir dir;
  EXPECT_GT(available_space(dir.path()).value_or(0), 0u);
  auto unit = block_size(dir.path());
  ASSERT_TRUE(unit) << unit.error().text();
  EXPECT_GE(*unit, 512u);
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 4608 & 4607
  // leaves 4096.
  EXPECT_EQ(*unit & (*unit - 1), 0u) << *unit;
  EXPECT_TRUE(same_file_system(dir.path(), dir.path().parent_path()).value_or(false));
  EXPECT_FALSE(available_space(dir / "missing"));

  auto a = random_alnum(32), b = random_alnum(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two equal draws of 32 characters are too unlikely to happen by chance, so equality would mean
  // a repeated sequence.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace vk::os
