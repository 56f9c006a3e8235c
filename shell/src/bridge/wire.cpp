/*
 * Converts numbers in place at the border between page and library. Inbound, arguments() follows a
 * few fixed member paths with at() and hands what it finds to unsigned_integer(), stopping at the
 * first error. Outbound, value() lets exact() walk the whole reply, so a large integer is
 * rewritten at any depth.
 */
#include "bridge/wire.h"

#include <limits>

namespace quillmere::shell::bridge::wire {

namespace {

constexpr std::string_view kTooLarge = "number too large to fit in target type";

// The place a JSON Pointer of plain member names leads to, or nullptr.
json::Value* at(json::Value& root, std::initializer_list<std::string_view> path) {
    json::Value* here = &root;
    for (std::string_view key : path) {
        here = here->get(key);
        if (here == nullptr) return nullptr;
    }
    return here;
}

std::string decimal(json::u128 v) {
    if (v == 0) return "0";
    std::string digits;
    // Digits come out lowest first and are reversed at the end; zero would yield none, so it is
    // handled above.
    while (v != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return std::string(digits.rbegin(), digits.rend());
}

}  // namespace

Result<void> unsigned_integer(json::Value& value, std::string_view label) {
    const std::string* text = value.as_string();
    if (text == nullptr) return {};
    if (text->empty()) return err(std::string(label) + " must be a whole number");
    std::uint64_t n = 0;
    bool overflow = false;
    for (char c : *text) {
        if (c < '0' || c > '9') return err(std::string(label) + " must be a whole number");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Reading goes on after an overflow so that a later non-digit still gives the whole-number
        // error, not the size error.
        if (overflow) continue;
        // Tested before multiplying, so n cannot wrap. With n at 1844674407370955161, a digit 5
        // gives exactly the maximum, 18446744073709551615, and passes; for a 6 the limit drops to
        // 1844674407370955160 and overflow is set.
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            overflow = true;
            continue;
        }
        n = n * 10 + digit;
    }
    if (overflow) return err(std::string(kTooLarge));
    value = json::Value(n);
    return {};
}

Result<void> arguments(json::Value& args) {
    if (json::Value* rules = at(args, {"request", "extensionProfile", "rules"})) {
        if (json::Value::Array* list = rules->as_array()) {
            for (json::Value& rule : *list) {
                if (json::Value* pages = at(rule, {"handling", "pages"})) {
                    // On failure, the rules before this one keep their converted numbers.
                    if (auto fixed = unsigned_integer(*pages, "Assigned pages"); !fixed) return fixed;
                }
            }
        }
    }
    // The query may sit under "request" or at the top level, so both places are tried.
    for (auto path : {std::initializer_list<std::string_view>{"request", "query", "duplicate", "sizeBytes"},
                      std::initializer_list<std::string_view>{"query", "duplicate", "sizeBytes"}}) {
        if (json::Value* size = at(args, path)) {
            if (auto fixed = unsigned_integer(*size, "Duplicate size"); !fixed) return fixed;
        }
    }
    return {};
}

void exact(json::Value& value) {
    // 9007199254740991 stays a number; 9007199254740992 becomes a string.
    if (auto wide = value.as_u128(); wide && *wide >= kExactLimit) {
        value = json::Value(decimal(*wide));
    } else if (json::Value::Array* list = value.as_array()) {
        for (json::Value& element : *list) exact(element);
    } else if (json::Value::Object* members = value.as_object()) {
        for (auto& [key, member] : *members) exact(member);
    }
}

Result<json::Value> value(json::Value reply_value) {
    // The reply arrives as a parsed tree, which any JSON value can be
    // written from; nothing here can fail.
    exact(reply_value);
    return reply_value;
}

}  // namespace quillmere::shell::bridge::wire
