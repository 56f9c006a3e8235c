/*
 * Checks the character widths given by display_width::of in two ways: against a short table of
 * known values, and against Python's wcwidth package for the code points from U+00A0 up. For the
 * second, Python prints runs of equal width, which are then compared one code point at a time.
 */
#include "base/display_width.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/installed.h"
#include "support/tool_output.h"

namespace quillmere {
namespace {

TEST(DisplayWidth, KnownCharacters) {
    struct Case {
        char32_t c;
        unsigned width;
    };
    // Pairs such as 0x1F and 0x20 sit on both sides of a change in width. The last two, a value
    // past U+10FFFF and a surrogate, are not characters and still get width 1.
    const Case cases[] = {
        {0x00, 0},    {0x07, 0},    {0x1F, 0},    {0x20, 1},    {0x7E, 1},    {0x7F, 0},    {0x9F, 0},
        {0xA0, 1},    {0xAD, 1},    {0xE9, 1},    {0x0301, 0},  {0x0483, 0},  {0x1100, 2},  {0x200B, 0},
        {0x200D, 0},  {0x2064, 0},  {0x3000, 2},  {0x3099, 0},  {0x4E2D, 2},  {0xAC00, 2},  {0xFEFF, 0},
        {0xFF21, 2},  {0xFF61, 1},  {0x1F600, 2}, {0x1F1E6, 1}, {0x20000, 2}, {0xE0100, 0}, {0x10FFFF, 1},
        {0x110000, 1}, {0xD800, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(display_width::of(c.c), c.width) << std::hex << std::uint32_t(c.c);
}

TEST(DisplayWidth, AgreesWithWcwidth) {
    // Runs of equal width from U+00A0 on, by python3-wcwidth at the table's
    // Unicode version: "first last width" per line.
    const std::string script =
        "import sys, wcwidth\n"
        "v = \"" + std::string(display_width::kUnicodeVersion) + "\"\n"
        "if v not in wcwidth.list_versions(): sys.exit(\"wcwidth \" + wcwidth.__version__ + \" has no Unicode \" + v)\n"
        "start, last = 0xA0, None\n"
        "out = []\n"
        "for c in range(0xA0, 0x110001):\n"
        "    w = None if c == 0x110000 else (1 if 0xD800 <= c <= 0xDFFF else wcwidth.wcwidth(chr(c), v))\n"
        "    if c > 0xA0 and w != last:\n"
        "        out.append(\"%d %d %d\" % (start, c - 1, last)); start = c\n"
        "    last = w\n"
        "print(\"\\n\".join(out))\n";
    ASSERT_TRUE(testing::python_module("wcwidth", "python3-wcwidth"));
    // The shell gets the script in single quotes, so it must contain none itself. Its extra step
    // at 0x110000 closes the final run at U+10FFFF.
    const std::string runs = testing::output_of(std::string(testing::kPython) + " -c '" + script + "'");
    // If wcwidth lacks the Unicode version, the script exits before printing any runs.
    ASSERT_FALSE(runs.empty()) << "wcwidth gave no widths at Unicode " << display_width::kUnicodeVersion;
    // Our table also gives no width to these two zero-width format characters.
    auto deliberate = [](char32_t c) { return c == 0x2064 || c == 0xFEFF; };
    std::size_t checked = 0, differences = 0;
    std::size_t pos = 0;
    while (pos < runs.size()) {
        unsigned long first, last;
        int width;
        ASSERT_EQ(std::sscanf(runs.c_str() + pos, "%lu %lu %d", &first, &last, &width), 3);
        for (unsigned long c = first; c <= last; ++c, ++checked) {
            const unsigned ours = display_width::of(static_cast<char32_t>(c));
            if (static_cast<int>(ours) != width && !deliberate(static_cast<char32_t>(c))) {
                // Only the first ten differences are printed, but all are counted.
                if (++differences <= 10) ADD_FAILURE() << std::hex << "U+" << c << ": wcwidth " << width << ", ours " << ours;
            }
        }
        // After the last newline pos equals the size, which ends the loop.
        pos = runs.find('\n', pos);
        if (pos == std::string::npos) break;
        ++pos;
    }
    EXPECT_EQ(differences, 0u);
    // 1,113,952 code points; a gap or a cut-off list would change the count.
    EXPECT_EQ(checked, 0x110000u - 0xA0u);
}

}  // namespace
}  // namespace quillmere
