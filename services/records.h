// The services' own JSON records (services/scan_settings.h,
// services/saved_scan_info.h): each names its fields once, with their JSON
// keys in coding order, and gets its decoding, its JSON form and its
// equality from that list.
//
//   struct WordProfile {
//       std::int64_t version = 1;
//       std::string mode = "legacyBodyEstimate";
//       static constexpr std::string_view kKeys[] = {"version", "mode"};
//       static auto tie(auto& self) { return std::tie(self.version, self.mode); }
//   };
//   auto profile = decode_record<WordProfile>(value);   // Decoded<WordProfile>
//   std::string text = json::to_text(profile);           // {"version":1,"mode":"..."}
//   bool equal = profile == other;                        // every field
//
// Decoding rules: keys match exactly; keys a record does not name are
// ignored; a field of std::optional type is optional (missing or null
// leaves it absent), every other field is required (missing or null
// fails); a present value of another type fails, optional or not. Texts
// must be JSON strings, booleans JSON true or false, integers JSON integers
// (never 4.0 or 1e2), lists JSON arrays, records JSON objects, binary data
// a Base64 string. Fields are taken in the order of kKeys and the first
// failure ends the whole record: nothing is decoded in part. The error
// names the key by its coding path ("settings.hashTimeoutMs",
// "rules[2].handling.kind").
//
// Writing: the keys in that order, an absent optional field left out
// (never null), binary data as standard Base64. Equality: every listed
// field; absent equals absent; lists compare in order; texts compare as
// Unicode strings, so canonically equivalent texts are equal. A record with
// fields outside its JSON form, or with rules of its own, defines those
// operations itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/unicode.h"

namespace quillmere::production {

struct DecodeError {
    std::string path;         // the offending key's coding path; empty at the top level
    std::string description;  // what is wrong there

    // "{description} at {path}", or the description alone at the top level.
    std::string text() const;
    bool operator==(const DecodeError&) const = default;
};

template <class T>
using Decoded = quillmere::Result<T, DecodeError>;

namespace decode_msg {
inline constexpr std::string_view kMissing = "Missing value";
inline constexpr std::string_view kString = "Expected a string";
inline constexpr std::string_view kBool = "Expected true or false";
inline constexpr std::string_view kInteger = "Expected an integer that fits in 64 bits";
inline constexpr std::string_view kUnsigned = "Expected a whole number from zero up that fits in 64 bits";
inline constexpr std::string_view kArray = "Expected an array";
inline constexpr std::string_view kObject = "Expected an object";
inline constexpr std::string_view kBase64 = "Expected Base64 data";
}  // namespace decode_msg

// Binary data, written as a standard Base64 string.
using Bytes = std::vector<std::uint8_t>;

// A record that lists its fields (kKeys and tie).
template <class T>
concept ListedRecord = requires(T& t) {
    T::kKeys;
    T::tie(t);
};

// `path` + "." + `key` ("key" at the top level), `path` + "[i]".
std::string key_path(std::string_view path, std::string_view key);
std::string index_path(std::string_view path, std::size_t index);

// ---------------------------------------------------------------- decoding

Decoded<void> decode_value(const json::Value& value, const std::string& path, std::string& out);
Decoded<void> decode_value(const json::Value& value, const std::string& path, bool& out);
Decoded<void> decode_value(const json::Value& value, const std::string& path, std::int64_t& out);
Decoded<void> decode_value(const json::Value& value, const std::string& path, std::uint64_t& out);
Decoded<void> decode_value(const json::Value& value, const std::string& path, Bytes& out);
template <class T>
Decoded<void> decode_value(const json::Value& value, const std::string& path, std::vector<T>& out);
template <class T>
Decoded<void> decode_value(const json::Value& value, const std::string& path, T& out);

// One JSON object being decoded.
class ObjectReader {
public:
    // Fails with decode_msg::kObject unless `value` is an object.
    static Decoded<ObjectReader> open(const json::Value& value, std::string path);

    // Missing or null fails with decode_msg::kMissing.
    template <class T>
    Decoded<void> required(std::string_view key, T& out) const {
        const json::Value* value = object_->get(key);
        if (value == nullptr || value->is_null())
            return err(DecodeError{key_path(path_, key), std::string(decode_msg::kMissing)});
        return decode_value(*value, key_path(path_, key), out);
    }
    // Missing or null leaves `out` absent.
    template <class T>
    Decoded<void> optional(std::string_view key, std::optional<T>& out) const {
        const json::Value* value = object_->get(key);
        if (value == nullptr || value->is_null()) {
            out.reset();
            return {};
        }
        T item{};
        QM_TRY_VOID(decode_value(*value, key_path(path_, key), item));
        out = std::move(item);
        return {};
    }
    // The key is there, null included.
    bool has(std::string_view key) const { return object_->get(key) != nullptr; }
    const std::string& path() const { return path_; }

private:
    ObjectReader(const json::Value* object, std::string path) : object_(object), path_(std::move(path)) {}
    const json::Value* object_;
    std::string path_;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T, std::size_t I, class Field>
Decoded<void> decode_field(const ObjectReader& in, Field& field) {
    if constexpr (is_optional<Field>::value) {
        return in.optional(T::kKeys[I], field);
    } else {
        return in.required(T::kKeys[I], field);
    }
}
}  // namespace detail

// A listed record from an object, its fields in the order of its keys.
template <ListedRecord T>
Decoded<T> decode_record(const json::Value& value, const std::string& path = "") {
    QM_TRY(const ObjectReader in, ObjectReader::open(value, path));
    T out{};
    auto fields = T::tie(out);
    static_assert(std::tuple_size_v<decltype(fields)> == std::size(T::kKeys));
    Decoded<void> status;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((status = detail::decode_field<T, I>(in, std::get<I>(fields))).ok() && ...);
    }(std::make_index_sequence<std::size(T::kKeys)>{});
    if (!status.ok()) return err(std::move(status).error());
    return out;
}

template <class T>
Decoded<void> decode_value(const json::Value& value, const std::string& path, std::vector<T>& out) {
    const json::Value::Array* array = value.as_array();
    if (array == nullptr) return err(DecodeError{path, std::string(decode_msg::kArray)});
    std::vector<T> items;
    items.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        T item{};
        QM_TRY_VOID(decode_value((*array)[i], index_path(path, i), item));
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

// A record: a listed one, or one with `static Decoded<T> decode(value, path)`.
template <class T>
Decoded<void> decode_value(const json::Value& value, const std::string& path, T& out) {
    Decoded<T> decoded = [&] {
        if constexpr (ListedRecord<T>) {
            return decode_record<T>(value, path);
        } else {
            return T::decode(value, path);
        }
    }();
    if (!decoded) return err(std::move(decoded).error());
    out = std::move(decoded).value();
    return {};
}

// Parses `text` under `limits` (its size and nesting bounds) and decodes it
// as a T; a parse failure carries the parser's text at the top level.
template <class T>
Decoded<T> decode_text(std::string_view text, const json::Limits& limits) {
    auto parsed = json::parse(text, limits);
    if (!parsed) return err(DecodeError{"", parsed.error().to_string()});
    T value{};
    QM_TRY_VOID(decode_value(parsed.value(), "", value));
    return value;
}

// ---------------------------------------------------------------- writing

void write_json(json::Writer& w, const Bytes& bytes);  // Base64 text

namespace detail {
template <class V>
void write_member(json::Writer& w, std::string_view key, const V& value) {
    if constexpr (std::is_same_v<V, Bytes>) {
        w.key(key);
        write_json(w, value);
    } else {
        w.member(key, value);
    }
}
}  // namespace detail

template <ListedRecord T>
void write_json(json::Writer& w, const T& record) {
    w.begin_object();
    const auto fields = T::tie(record);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&](const auto& field) {
                if constexpr (detail::is_optional<std::decay_t<decltype(field)>>::value) {
                    if (field) detail::write_member(w, T::kKeys[I], *field);
                } else {
                    detail::write_member(w, T::kKeys[I], field);
                }
            }(std::get<I>(fields)),
            ...);
    }(std::make_index_sequence<std::size(T::kKeys)>{});
    w.end_object();
}

// ---------------------------------------------------------------- equality

inline bool same(const std::string& a, const std::string& b) { return unicode::canonically_equal(a, b); }
template <class T>
bool same(const T& a, const T& b);
template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || same(*a, *b);
}
template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
    }
    return true;
}
template <class T>
bool same(const T& a, const T& b) {
    return a == b;
}

template <ListedRecord T>
bool operator==(const T& a, const T& b) {
    const auto x = T::tie(a);
    const auto y = T::tie(b);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (same(std::get<I>(x), std::get<I>(y)) && ...);
    }(std::make_index_sequence<std::tuple_size_v<decltype(x)>>{});
}

}  // namespace quillmere::production
