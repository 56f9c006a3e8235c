// The engine's layers point one way, read from the include lines of
// core/src: the foundations in base/ include nothing above them; the
// control, the memory budget and the status below the pipeline include
// nothing of it; the format readers include nothing of the pipeline but the
// reader table they fill; and the pipeline includes nothing of the
// saved-scan store or the command line above it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::path(QUILLMERE_SOURCE_DIR) / "core" / "src";

// The headers of core/src that `file` includes, as paths below core/src.
std::vector<std::string> included(const fs::path& file) {
    static const std::regex line(R"re(^\s*#\s*include\s+"([^"]+)")re");
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_search(text, m, line) && fs::exists(kSource / m[1].str())) out.push_back(m[1].str());
    }
    return out;
}

bool below(std::string_view path, std::string_view folder) { return path.starts_with(folder); }

// Files of the control layer: the stop test, the counters, the memory
// budget and the status they speak in.
const std::set<std::string> kControl = {"control.h", "control.cpp", "memory.h",   "memory.cpp",
                                        "status.h",  "dataless.h",  "dataless.cpp", "remote_progress.h"};

bool pipeline(const std::string& name) {
    static const std::regex files(
        R"(^(scan|scan_internal|scan_options|scan_records|scan_summary|worker|archive|discovery|measure|readers|record_sender|duplicates)\.(h|cpp)$)");
    return std::regex_match(name, files);
}

// The format readers fill the reader table (readers.h) and include nothing
// else of the pipeline.
bool reader_reaches_up(const std::string& inc) {
    if (below(inc, "saved/") || below(inc, "cli/")) return true;
    return inc.find('/') == std::string::npos && pipeline(inc) && inc != "readers.h";
}

TEST(Layers, NoFileIncludesALayerAboveIt) {
    ASSERT_TRUE(fs::is_directory(kSource)) << kSource;
    std::vector<std::string> back;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kSource)) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".cpp") continue;
        ++files;
        const std::string rel = entry.path().lexically_relative(kSource).generic_string();
        const std::string name = entry.path().filename().string();
        for (const std::string& inc : included(entry.path())) {
            bool upward = false;
            if (below(rel, "base/")) {
                upward = !below(inc, "base/");
            } else if (kControl.count(rel)) {
                upward = !below(inc, "base/") && !kControl.count(inc);
            } else if (rel.find('/') == std::string::npos && pipeline(name)) {
                upward = below(inc, "saved/") || below(inc, "cli/");
            } else if (!below(rel, "saved/") && !below(rel, "cli/")) {
                upward = reader_reaches_up(inc);
            }
            if (upward) back.push_back(rel + " -> " + inc);
        }
    }
    EXPECT_GT(files, 100u) << "the sources were not found";
    EXPECT_EQ(back, std::vector<std::string>{});
}

}  // namespace
