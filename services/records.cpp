/*
 * Turns single JSON values into C++ scalars and binary data, and builds the coding paths that
 * decoding errors carry. The record templates call these overloads field by field with the path
 * already extended, so a failure here names the exact key or index. An overload assigns `out` only
 * once its checks have passed, so a failed call leaves the caller's value as it was.
 */
#include "services/records.h"

#include "base/codec.h"

namespace quillmere::production {

std::string DecodeError::text() const {
    if (path.empty()) return description;
    return description + " at " + path;
}

std::string key_path(std::string_view path, std::string_view key) {
    std::string out(path);
    if (!out.empty()) out.push_back('.');
    out.append(key);
    return out;
}

std::string index_path(std::string_view path, std::size_t index) {
    return std::string(path) + "[" + std::to_string(index) + "]";
}

namespace {
Decoded<void> fail(const std::string& path, std::string_view description) {
    return err(DecodeError{path, std::string(description)});
}
}  // namespace

Decoded<void> decode_value(const json::Value& value, const std::string& path, std::string& out) {
    const std::string* text = value.as_string();
    if (text == nullptr) return fail(path, decode_msg::kString);
    out = *text;
    return {};
}

Decoded<void> decode_value(const json::Value& value, const std::string& path, bool& out) {
    const std::optional<bool> b = value.as_bool();
    if (!b) return fail(path, decode_msg::kBool);
    out = *b;
    return {};
}

Decoded<void> decode_value(const json::Value& value, const std::string& path, std::int64_t& out) {
    // A value that is not a JSON integer never reaches as_i64; it and a failed conversion both end
    // as nullopt and share one message.
    const std::optional<std::int64_t> i = value.is_integer() ? value.as_i64() : std::nullopt;
    if (!i) return fail(path, decode_msg::kInteger);
    out = *i;
    return {};
}

Decoded<void> decode_value(const json::Value& value, const std::string& path, std::uint64_t& out) {
    const std::optional<std::uint64_t> u = value.is_integer() ? value.as_u64() : std::nullopt;
    if (!u) return fail(path, decode_msg::kUnsigned);
    out = *u;
    return {};
}

Decoded<void> decode_value(const json::Value& value, const std::string& path, Bytes& out) {
    const std::string* text = value.as_string();
    if (text == nullptr) return fail(path, decode_msg::kBase64);
    // A value that is not a string and a string that does not decode give the same message, so the
    // error does not tell them apart.
    auto bytes = codec::base64_decode(*text);
    if (!bytes) return fail(path, decode_msg::kBase64);
    out.assign(bytes->begin(), bytes->end());
    return {};
}

void write_json(json::Writer& w, const Bytes& bytes) {
    w.string(codec::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

Decoded<ObjectReader> ObjectReader::open(const json::Value& value, std::string path) {
    // The reader keeps a pointer to `value`, not a copy, so the parsed document must outlive it.
    if (!value.is_object()) return err(DecodeError{std::move(path), std::string(decode_msg::kObject)});
    return ObjectReader(&value, std::move(path));
}

}  // namespace quillmere::production
