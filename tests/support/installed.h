// The tools and data files of scripts/packages.txt that tests call on. They
// are always installed, so a test that needs one fails when it is missing and
// never passes by skipping:
//
//   ASSERT_TRUE(testing::installed("7zz", "7zip"));
//   ASSERT_TRUE(testing::python_module("wcwidth", "python3-wcwidth"));
//   ASSERT_TRUE(testing::data_file("/usr/share/zoneinfo/Europe/Moscow", "tzdata"));
//
// Each failure names what is missing and the package that installs it.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace quillmere::testing {

// Debian's interpreter, whose python3-* modules scripts/packages.txt installs
// (a python3 earlier on PATH may lack them).
inline constexpr const char* kPython = "/usr/bin/python3";

// Success when `command` (a name on PATH or an absolute path) can be run.
::testing::AssertionResult installed(const std::string& command, const std::string& package);

// Success when Debian's python3 imports `module`.
::testing::AssertionResult python_module(const std::string& module, const std::string& package);

// Success when the data file can be read.
::testing::AssertionResult data_file(const std::filesystem::path& path, const std::string& package);

}  // namespace quillmere::testing
