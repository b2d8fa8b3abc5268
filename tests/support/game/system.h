// What the test game needs of its system: a file per system (system_posix.cpp, system_win32.cpp).
#pragma once
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace game {

// The descriptors (handles on Windows: none are listed) open when the program starts.
std::vector<int> open_descriptors();
// The program's own executable.
std::filesystem::path own_path(std::error_code& ec);
// Whether it leads a process group of its own (never on Windows).
bool leads_own_group();
// This process's id.
long own_id();
// Starts `program` with `arguments` so that it outlives this process: on POSIX as nobody's child
// (its parent ends at once) in a session of its own. False when it could not be started.
bool leave_behind(const std::filesystem::path& program, const std::vector<std::string>& arguments);
// Returns once the process `id` has ended (at once when there is none).
void wait_for_end(long id);
// Ends the program the way a crash of that name does: a signal on POSIX ("SEGV", "ABRT", or a
// number), on Windows the exception of the same kind ("SEGV" is a real access violation).
// Returns only when it could not.
void die_by(const std::string& name);

}  // namespace game
