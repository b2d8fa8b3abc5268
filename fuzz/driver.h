// The fuzzing driver's side of a target: a target program defines fuzz_one() and links the
// driver, which runs it over a corpus and over mutations of it, guided by the code each input
// reaches. A fault in the target (a sanitizer report, a signal, a failed check) ends the run
// and leaves the input behind as a file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace vk::fuzz {

// Runs the target on one input. Must be deterministic and keep no state between inputs.
void fuzz_one(std::span<const std::uint8_t> input);

// Words that the mutator inserts: the target's tokens (JSON punctuation, key names).
std::span<const std::string_view> dictionary();

// A folder of this run for files the target reads back; removed when the run ends normally.
const std::filesystem::path& scratch_folder();

// Ends the run as a fault of the target when `ok` is false, naming what was checked.
void check(bool ok, const char* what);

}  // namespace vk::fuzz
