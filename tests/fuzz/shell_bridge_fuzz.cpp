// The shell's request bridge: a page message's arguments (up to a NUL byte)
// through the fix-ups and the envelope, and the rest as the library's reply
// through the completion and the reply rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <vector>

#include "bridge/request.h"
#include "bridge/wire.h"
#include "production/shell.h"
#include "shell/scripted_library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillmere;
    static testing::ScriptedLibrary lib;
    static const shell::EntryPoints table = lib.table();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string_view args_text = input.substr(0, cut);
    const std::string reply = cut == std::string_view::npos ? std::string() : std::string(input.substr(cut + 1));

    auto args = json::parse(args_text, json::Limits{.max_bytes = shell::production::kMaxMessageBytes,
                                                    .recursion_limit = shell::production::kMaxMessageDepth});
    if (!args) return 0;
    lib.script = [&](const json::Value& envelope) {
        // What reached the library is always a readable envelope.
        if (!envelope.is_object() || envelope.get("command") == nullptr) __builtin_trap();
        return testing::Answer::reply(reply);
    };
    auto outcome = shell::bridge::request(table, "query_saved_files", std::move(*args));
    if (outcome) {
        // Nothing the page receives is an integer it cannot hold exactly.
        std::vector<const json::Value*> todo{&*outcome};
        while (!todo.empty()) {
            const json::Value* v = todo.back();
            todo.pop_back();
            if (auto n = v->as_u128(); n && *n >= shell::bridge::wire::kExactLimit) __builtin_trap();
            if (const auto* list = v->as_array()) for (const auto& e : *list) todo.push_back(&e);
            if (const auto* members = v->as_object()) for (const auto& [k, m] : *members) todo.push_back(&m);
        }
    }
    return 0;
}
