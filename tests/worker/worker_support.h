// Small helpers shared by the worker suites.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quillmere::worker::testing {

// The member at `keys` below `value`, or null where one is missing, so that
// a failed check reads on instead of ending the suite.
inline const json::Value& member_at(const json::Value& value, std::initializer_list<std::string_view> keys) {
    static const json::Value null;
    const json::Value* at = &value;
    for (std::string_view key : keys) {
        at = at->get(key);
        if (at == nullptr) return null;
    }
    return *at;
}

// The text at `keys` below `value`; empty where there is none.
inline std::string text_at(const json::Value& value, std::initializer_list<std::string_view> keys) {
    const std::string* text = member_at(value, keys).as_string();
    return text != nullptr ? *text : std::string();
}

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Polls `done` every millisecond, for at most ten seconds.
inline bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 10000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

}  // namespace quillmere::worker::testing
