/*
 * Turns results into the Failure values and JSON texts that go back to the page, and reads typed
 * arguments out of requests. A request text becomes Args through object(), and text() and flag()
 * then take single members from it. Replies go the other way: encodable() checks a value first and
 * the JSON writer runs after it. The functions share no state, but wipe() has to come last for a
 * value because it destroys the texts in it.
 */
#include "services/replies.h"

#include <string.h>

#include <cmath>

#include "base/paths.h"

namespace quillmere::production {

std::string_view description(FoundationCode code) {
    switch (code) {
        case FoundationCode::coderReadCorrupt:
            return "The data could not be read because it is not in the correct format.";
        case FoundationCode::fileReadNoPermission:
            return "The file could not be opened because you do not have permission to view it.";
        case FoundationCode::fileWriteNoPermission:
            return "The file could not be saved because you do not have permission.";
        case FoundationCode::fileReadInvalidFileName:
            return "The file could not be opened because its name is not valid.";
        case FoundationCode::fileReadTooLarge:
            return "The file could not be opened because it is too large.";
        case FoundationCode::userCancelled:
            return "The operation was cancelled by the user.";
    }
    return "The operation could not be completed.";
}

Failure bridgeFailure(std::string_view message) { return Failure{std::string(message), false}; }
Failure foundation(FoundationCode code) {
    // Both foundation(userCancelled) and cancellation() set the mark although their texts differ,
    // so callers test `cancelled` and not the description.
    return Failure{std::string(description(code)), code == FoundationCode::userCancelled};
}
Failure cancellation() { return Failure{std::string(msg::kCancelled), true}; }

Failure aboutLocation(std::string_view role, std::string_view path, std::string_view text) {
    std::string out(role);
    // The path is converted because descriptions end up in JSON replies, and bridgeJSON refuses
    // bytes that are not UTF-8.
    out.append(" ").append(paths::to_utf8_lossy(path)).append(": ").append(text);
    return Failure{std::move(out), false};
}

Failure savedScanGone(std::string_view path) {
    std::string out(msg::kSavedScan);
    out.append(" ").append(paths::to_utf8_lossy(path)).append(msg::kNoLongerThere);
    return Failure{std::move(out), false};
}
Failure unwritable() {
    return Failure{"The data could not be written because it is not in the correct format.", false};
}

// What the platform writer refuses: texts that are not UTF-8, numbers that
// are not finite. Depth is bounded by the values' own construction (parsed
// values by the parser's nesting limit).
bool encodable(const json::Value& value) {
    // validate_utf8 yields a value when it finds a fault, so an empty result means the text is
    // valid.
    if (const std::string* s = value.as_string()) return !paths::validate_utf8(*s).has_value();
    if (value.is_float()) return std::isfinite(*value.as_f64());
    if (const auto* array = value.as_array()) {
        for (const auto& item : *array) {
            if (!encodable(item)) return false;
        }
        return true;
    }
    if (const auto* members = value.as_object()) {
        for (const auto& [key, item] : *members) {
            // One bad key or value at any depth refuses the whole object. Empty containers,
            // integers, Booleans and null pass.
            if (paths::validate_utf8(key) || !encodable(item)) return false;
        }
    }
    return true;
}

Outcome<std::string> bridgeJSON(const json::Value& value) {
    if (!encodable(value)) return err(unwritable());
    return json::to_string(value, json::WriteOptions{.escape_slash = true});
}

Outcome<std::string> bridgeString(std::string_view text) {
    if (paths::validate_utf8(text)) return err(unwritable());
    std::string out;
    // The quotes are part of the result: a/b becomes the six characters "a\/b", ready to be
    // spliced into a larger JSON text.
    json::append_quoted(out, text, json::WriteOptions{.escape_slash = true});
    return out;
}

Outcome<Args> object(std::string_view json_text) {
    auto parsed = json::parse(json_text);
    if (!parsed) return err(Failure{parsed.error().to_string(), false});
    auto* members = parsed->as_object();
    // A text such as [1] parses but has no members and ends here, while a malformed one has
    // already returned the parser's own message.
    if (members == nullptr) return err(bridgeFailure(msg::kInvalidResponse));
    return std::move(*members);
}

Outcome<std::string> text(const Args& args, std::string_view key) {
    const auto found = args.find(key);
    if (found != args.end()) {
        // Absent, wrongly typed, empty and NUL-holding values share one error. A NUL would cut a
        // path short in C calls such as lstat.
        if (const std::string* s = found->second.as_string(); s != nullptr && !s->empty() &&
                                                               s->find('\0') == std::string::npos) {
            return *s;
        }
    }
    std::string message(msg::kMissing);
    message.append(key);
    return err(bridgeFailure(message));
}

bool flag(const Args& args, std::string_view key) {
    const auto found = args.find(key);
    if (found == args.end()) return false;
    const json::Value& v = found->second;
    if (v.is_bool()) return *v.as_bool();
    // Compares optionals, so an integer with no unsigned value is simply unequal to 1.
    if (v.is_integer()) return v.as_u64() == std::optional<std::uint64_t>(1);
    if (v.is_float()) return *v.as_f64() == 1.0;
    return false;
}

void wipe(std::string& text) noexcept {
    // explicit_bzero is not optimized away as a plain memset before destruction may be. The length
    // of the text stays the same.
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
}

void wipe(json::Value& value) noexcept {
    if (std::string* s = value.as_string()) {
        wipe(*s);
    } else if (auto* array = value.as_array()) {
        for (auto& item : *array) wipe(item);
    } else if (auto* members = value.as_object()) {
        for (auto& [key, item] : *members) wipe(item);
    }
}

}  // namespace quillmere::production
