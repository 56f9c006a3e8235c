/*
 * Runs outside programs through the shell, so that their captured output, cut into ASCII words,
 * can be compared with a reader's text, or their run time printed.
 */
#include "support/tool_output.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

namespace quillmere::testing {

// Any other byte ends a word: "it's" gives "it" and "s".
std::vector<std::string> ascii_words(const std::string& text) {
    static const std::regex word("[A-Za-z0-9]+");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it) {
        out.push_back(it->str());
    }
    return out;
}

std::string output_of(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    EXPECT_TRUE(pipe) << command;
    std::string out;
    // EXPECT_TRUE records the failure and goes on, so this return keeps fread from a null stream.
    if (!pipe) return out;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, got);
    // Released from its owner so that pclose runs once and its status can be checked.
    const int status = ::pclose(pipe.release());
    EXPECT_EQ(status, 0) << command << " (is its package from scripts/packages.txt installed?)";
    return out;
}

void time_tool(const char* name, const std::string& command) {
    if (std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) != 0) {
        std::printf("%-9s not installed\n", name);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-9s %8.1f ms (exit %d)\n", name, ms, status);
}

}  // namespace quillmere::testing
