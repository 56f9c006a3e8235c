// Independent tools beside the readers: their output in tests, their time in
// benchmarks.
//
//   EXPECT_EQ(testing::ascii_words(body.text), testing::ascii_words(testing::output_of("antiword 'a.doc'")));
//   testing::time_tool("antiword", "antiword 'a.doc'");
#pragma once

#include <string>
#include <vector>

namespace quillmere::testing {

// The ASCII words of a text, in order: what extractors agree on, whatever
// they do with quotes, accents, tabs and headings.
std::vector<std::string> ascii_words(const std::string& text);

// The standard output of a shell command; the test fails when the command
// cannot run or exits with another status than 0.
std::string output_of(const std::string& command);

// Runs a command once with its output discarded and prints its time (or that
// the tool is not installed).
void time_tool(const char* name, const std::string& command);

}  // namespace quillmere::testing
