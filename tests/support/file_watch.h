// Watching a file's reads through inotify: whether anything read it while a test ran a step.
#pragma once
#include <filesystem>
#include <functional>

namespace vk::test {

// Whether anything read the file at `path` (whatever its name) through a read call while `run`
// ran; reads through a mapping are not seen.
bool read_while(const std::filesystem::path& path, const std::function<void()>& run);

}  // namespace vk::test
