// Shared plumbing of the fuzz targets that measure a file: the input written
// to a named file in a private folder of the process, and a document work
// control with a deadline. Under the fuzzer the deadline is short, so that a
// slow input ends as a Timeout outcome (which the targets treat as a
// finding) rather than a hang. A replay of the seed corpus in the ordinary
// test run is no search for slow inputs: its deadline is one that no loaded
// machine reaches, so a replay never fails because the machine is busy (an
// input that truly hangs meets the test's own timeout instead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "control.h"
#include "scan.h"

namespace quillmere::testing::fuzz {

#if defined(QUILLMERE_FUZZING)
inline constexpr std::uint64_t kDeadlineSeconds = 5;
#else
inline constexpr std::uint64_t kDeadlineSeconds = 24 * 3600;
#endif

// Writes the bytes to `name` in the process's scratch folder (removed when
// the process ends) and gives the file's path. Aborts on any I/O failure.
std::filesystem::path write_input(std::string_view name, const std::uint8_t* data, std::size_t size);

// The process's scratch folder.
const std::filesystem::path& folder();

// A fresh document control: one scan control per process, a deadline of
// kDeadlineSeconds from now.
control::WorkControl work();

// A well-formed ZIP built from a list of parts separated by NUL bytes, each
// "name\1content" (a part without "\1" is named "part{index}.xml"), at most
// `max_parts` of them: lets a fuzzer work on the parts rather than the ZIP.
std::string package_from_parts(std::string_view list, bool deflate, std::size_t max_parts);

// Traps on a reader outcome that breaks the contract (Ok without a count, a
// failure without exactly one message or with a count) or that ran into the
// deadline. Ok may carry warnings.
void check_outcome(const scan::ReaderOutcome& outcome);

}  // namespace quillmere::testing::fuzz
