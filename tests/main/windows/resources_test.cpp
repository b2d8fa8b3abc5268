// The launcher's resources as Windows reads them from the built program: the icon's sizes, the
// version record and the manifest.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes null-terminated text: the length -1 makes both calls count the terminator, so the first
// call's size has room for it and the final resize drops it. "ab" gives size 3 and a string of 2
// bytes.
std::string utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

// Maps the program as data, so none of its code runs. The destructor frees the handle even when a
// failed ASSERT leaves the test early, and the null check covers a load that failed.
struct Module {
  HMODULE handle = LoadLibraryExW(VK_LAUNCHER_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ~Module() {
    if (handle != nullptr) FreeLibrary(handle);
  }
};

// Copies the bytes out, so the result does not depend on the module staying loaded. A resource
// that is not found gives an empty string, which callers must check. FindResourceW takes the name
// before the type, the reverse of this function's order.
std::string resource(HMODULE module, LPCWSTR type, LPCWSTR name) {
  HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, found);
  auto* bytes = static_cast<const char*>(LockResource(loaded));
  return bytes == nullptr ? std::string() : std::string(bytes, SizeofResource(module, found));
}

#pragma pack(push, 2)
// Packing to 2 bytes keeps an entry at 14 bytes, as stored in the resource. With default alignment
// the DWORD would pad the struct to 16, and both the size check and the step between entries would
// be off.
struct GroupEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bits;
  DWORD size;
  WORD id;
};
#pragma pack(pop)

TEST(LauncherResources, TheIconComesInEverySizeTheShellAsksFor) {
  Module launcher;
  ASSERT_NE(launcher.handle, nullptr) << GetLastError();
  std::string group = resource(launcher.handle, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1));
  ASSERT_GE(group.size(), 6u);
  WORD count = *reinterpret_cast<const WORD*>(group.data() + 4);
  // A 6-byte header, with the count at offset 4, precedes the entries. Five entries make 6 + 5 *
  // 14 = 76 bytes.
  ASSERT_EQ(group.size(), 6 + count * sizeof(GroupEntry));
  std::vector<int> sizes;
  for (WORD i = 0; i < count; ++i) {
    GroupEntry entry;
    std::memcpy(&entry, group.data() + 6 + i * sizeof(GroupEntry), sizeof entry);
    // A byte holds at most 255, so a stored 0 means 256.
    int width = entry.width == 0 ? 256 : entry.width;
    EXPECT_EQ(entry.width, entry.height);
    // Each picture is there as a PNG of its size.
    std::string picture = resource(launcher.handle, MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(entry.id));
    ASSERT_EQ(picture.size(), entry.size) << width;
    ASSERT_EQ(picture.substr(0, 8), "\x89PNG\r\n\x1a\n") << width;
    // PNG keeps the width big-endian in bytes 16 to 19, and the low two are enough here: 256 is 1
    // in byte 18 and 0 in byte 19. The casts keep bytes above 127 from turning negative.
    EXPECT_EQ(static_cast<unsigned char>(picture[19]) + 256 * static_cast<unsigned char>(picture[18]), width);
    sizes.push_back(width);
  }
  // The order counts too: entries must be stored from largest to smallest.
  EXPECT_EQ(sizes, (std::vector<int>{256, 64, 48, 32, 16}));
  // The system makes a window icon of it.
  HICON icon = static_cast<HICON>(LoadImageW(launcher.handle, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0));
  EXPECT_NE(icon, nullptr);
  if (icon != nullptr) DestroyIcon(icon);
}

TEST(LauncherResources, TheVersionRecordNamesTheProductAndItsVersion) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(VK_LAUNCHER_EXE, &ignored);
  ASSERT_NE(size, 0u) << GetLastError();
  // VerQueryValueW returns pointers into this buffer, so it must outlive translation, fixed and
  // each looked-up string.
  std::vector<char> record(size);
  ASSERT_TRUE(GetFileVersionInfoW(VK_LAUNCHER_EXE, 0, size, record.data()));

  struct Translation {
    WORD language, codepage;
  }* translation = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(record.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
  ASSERT_EQ(length, sizeof(Translation));
  EXPECT_EQ(translation->language, 0x0419);  // Russian
  EXPECT_EQ(translation->codepage, 1200);    // UTF-16

  auto text = [&](const wchar_t* name) {
    // The folder name is the language and code page checked above, in hexadecimal: 0419, then
    // 04B0, which is 1200.
    std::wstring path = std::wstring(L"\\StringFileInfo\\041904B0\\") + name;
    wchar_t* value = nullptr;
    UINT chars = 0;
    // A missing string becomes a visible value that fails the comparison, and the null pointer is
    // never read.
    if (!VerQueryValueW(record.data(), path.c_str(), reinterpret_cast<void**>(&value), &chars)) return std::string("(none)");
    return utf8(value);
  };
  EXPECT_EQ(text(L"ProductName"), "Воскелин");
  EXPECT_EQ(text(L"FileDescription"), "Воскелин");
  EXPECT_EQ(text(L"FileVersion"), VK_VERSION);
  EXPECT_EQ(text(L"ProductVersion"), VK_VERSION);

  VS_FIXEDFILEINFO* fixed = nullptr;
  ASSERT_TRUE(VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Each DWORD packs two 16-bit parts, high word first: 0x00010002 and 0x00030000 give "1.2.3".
  std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) +
                        "." + std::to_string(HIWORD(fixed->dwFileVersionLS));
  if (LOWORD(fixed->dwFileVersionLS) != 0) numbers += "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, VK_VERSION);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(LauncherResources, TheManifestAsksForCommonControlsSixPerMonitorDpiAndUtf8) {
  Module launcher;
  ASSERT_NE(launcher.handle, nullptr) << GetLastError();
  std::string manifest = resource(launcher.handle, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
  ASSERT_FALSE(manifest.empty());
  // These are exact substring matches, so attribute order, quotes and spacing in the manifest
  // matter.
  for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2</dpiAwareness>",
                           "<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
  // The system takes it: an activation context is made of it.
  ACTCTXW context{};
  context.cbSize = sizeof context;
  // Without this flag lpResourceName is ignored.
  context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  context.lpSource = VK_LAUNCHER_EXE;
  context.lpResourceName = MAKEINTRESOURCEW(1);
  HANDLE made = CreateActCtxW(&context);
  // CreateActCtxW signals failure with INVALID_HANDLE_VALUE, so a null check would miss it.
  EXPECT_NE(made, INVALID_HANDLE_VALUE) << GetLastError();
  if (made != INVALID_HANDLE_VALUE) ReleaseActCtx(made);
}

}  // namespace
