// JSON for every record of the system: a generic value tree, a strict parser,
// a compact writer (declaration order as text, or into a tree whose objects
// are sorted), and a record reader. Its errors are the system's reading
// errors: what is wrong with the record ("missing field `x`", "invalid type:
// string \"4\", expected u32", ...), and, read from text, the line and column
// where the reader met it ("missing field `x` at line 1 column 12").
//
// Usage for record authors
// ------------------------
//   struct Profile {
//       std::uint32_t version = 1;
//       bool wrap = true;
//       bool count_words = true;               // defaulted: may be missing
//       std::optional<std::uint64_t> size;     // null or missing: absent
//       scan::Status status = scan::Status::Ok;
//
//       // Reading: bind the fields in declaration order; the framework checks
//       // unknown, duplicate and missing keys and the array form.
//       static json::Outcome read_json(json::Reader in, Profile& out) {
//           return in.record("Profile")                // "struct Profile"
//               .field("version", out.version)
//               .field("wrap", out.wrap)
//               .field("countWords", out.count_words, json::defaulted)
//               .field("sizeBytes", out.size)
//               .field("status", out.status)
//               .read();
//       }
//       // Writing: keys in declaration order.
//       void write_json(json::Writer& w) const {
//           w.begin_object()
//               .member("version", version).member("wrap", wrap)
//               .member("countWords", count_words).member("sizeBytes", size)
//               .member("status", status)
//               .end_object();
//       }
//   };
//
//   // An enumeration: names in value order (value i is names[i]); free
//   // functions found by argument-dependent lookup.
//   inline constexpr std::string_view kStatusNames[] = {"ok", "provisional", ...};
//   json::Outcome read_json(json::Reader in, Status& out) { return in.enumeration(kStatusNames, out); }
//   void write_json(json::Writer& w, Status s) { w.string(kStatusNames[std::size_t(s)]); }
//
//   // A tagged union ("mode" may stand anywhere; in the array form it comes
//   // first). The callback binds the chosen variant's fields; the framework
//   // then reads them from the remaining members.
//   static json::Outcome read_json(json::Reader in, Counting& out) {
//       static constexpr std::string_view kModes[] = {"estimate", "onePagePerTab"};
//       return in.tagged("mode", "internally tagged enum Counting", kModes,
//                        [&](std::size_t variant, json::Record& rec) {
//           if (variant == 0) {
//               auto& v = out.value.emplace<Estimate>();
//               rec.name("Counting::Estimate").field("version", v.version);
//           } else {
//               auto& v = out.value.emplace<OnePagePerTab>();
//               rec.name("Counting::OnePagePerTab").field("version", v.version).field("sheets", v.sheets);
//           }
//       });
//   }
//
//   auto p = json::from_text<Profile>(text, json::Limits{.max_bytes = 65536});
//   if (!p) log(p.error().to_string());          // "... at line 1 column 9"
//   auto q = json::from_value<Profile>(value);    // errors without position
//   std::string text = json::to_text(profile);     // declaration order
//   json::Value tree = json::to_value(profile);    // sorted keys when written
//   std::string sorted = json::to_string(tree);
//
// Building a tree by hand:
//   json::Value v = json::Value::object();
//   v["path"] = "a/b.pdf";  v["sizeBytes"] = std::uint64_t{12};  v["entries"] = json::Value::array();
//   v["entries"].push_back("b.pdf");
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace quillmere::json {

using u128 = unsigned __int128;

// ---------------------------------------------------------------- errors

struct Position {
    std::uint64_t line = 0;    // 1-based
    std::uint64_t column = 0;  // bytes from the start of the line (the last character consumed)
    bool operator==(const Position&) const = default;
};

struct Error {
    std::string message;
    std::optional<Position> position;  // set when read from JSON text

    // The message, followed by " at line {} column {}" when a position is known.
    std::string to_string() const;
};

template <class T>
using ReadResult = quillmere::Result<T, Error>;
using Outcome = quillmere::Result<void, Error>;

struct Limits {
    std::size_t max_bytes = 16u << 20;   // inputs longer than this are refused
    std::uint32_t recursion_limit = 128; // containers nest at most 127 deep: the 128th is refused
                                         // (values above 1024 count as 1024; the parser recurses)
};

// ---------------------------------------------------------------- value tree

class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };
    using Array = std::vector<Value>;
    using Object = std::map<std::string, Value, std::less<>>;  // byte order

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>, int> = 0>
    Value(I i) {
        if constexpr (std::is_signed_v<I>) {
            if (i < 0) v_ = static_cast<std::int64_t>(i);
            else v_ = static_cast<std::uint64_t>(i);
        } else {
            v_ = static_cast<std::uint64_t>(i);
        }
    }
    Value(u128 i);
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    static Value array() { return Value(Array{}); }
    static Value object() { return Value(Object{}); }

    Kind kind() const;
    bool is_null() const { return v_.index() == 0; }
    bool is_bool() const { return v_.index() == 1; }
    bool is_integer() const { return v_.index() >= 2 && v_.index() <= 4; }
    bool is_float() const { return v_.index() == 5; }
    bool is_number() const { return is_integer() || is_float(); }
    bool is_string() const { return v_.index() == 6; }
    bool is_array() const { return v_.index() == 7; }
    bool is_object() const { return v_.index() == 8; }

    std::optional<bool> as_bool() const;
    std::optional<std::uint64_t> as_u64() const;   // integers 0..2^64-1 only
    std::optional<std::int64_t> as_i64() const;    // integers in the signed 64-bit range only
    std::optional<u128> as_u128() const;           // integers 0..2^128-1 only
    std::optional<double> as_f64() const;          // floats, and integers converted
    bool is_negative_integer() const { return v_.index() == 3; }
    const std::string* as_string() const { return std::get_if<std::string>(&v_); }
    std::string* as_string() { return std::get_if<std::string>(&v_); }
    const Array* as_array() const { return std::get_if<Array>(&v_); }
    Array* as_array() { return std::get_if<Array>(&v_); }
    const Object* as_object() const { return std::get_if<Object>(&v_); }
    Object* as_object() { return std::get_if<Object>(&v_); }

    // Member of an object (nullptr when not an object or no such key).
    const Value* get(std::string_view key) const;
    Value* get(std::string_view key);
    // Element of an array (nullptr when out of range or not an array).
    const Value* at(std::size_t index) const;
    // Members or elements; 0 for scalars.
    std::size_t size() const;

    // Building: a null value becomes an object / array on first use.
    Value& operator[](std::string_view key);
    void push_back(Value v);

    bool operator==(const Value& other) const;

private:
    // index: 0 null, 1 bool, 2 u64, 3 i64 (negative only), 4 u128 (above 2^64-1), 5 f64,
    // 6 string, 7 array, 8 object
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, u128, double, std::string, Array, Object> v_;
    friend class Writer;
    friend struct ValueAccess;
};

// Parses one JSON text (RFC 8259, UTF-8 validated, duplicate keys refused,
// nothing but white space after the value).
ReadResult<Value> parse(std::string_view text, const Limits& limits = {});

// ---------------------------------------------------------------- writing

struct WriteOptions {
    bool escape_slash = false;  // write "/" as "\/" (the native services' serializer)
};

// Compact text with sorted keys (the order of the tree).
std::string to_string(const Value& value, WriteOptions options = {});
void append(std::string& out, const Value& value, WriteOptions options = {});

// Shortest round-trip text of a finite float, always with "." or an exponent:
// 1.0, 0.1, 1e20, 1.5e-7. Non-finite values give "NaN", "inf", "-inf".
std::string format_float(double d);
// A JSON string literal (quotes included) with the writer's escaping.
void append_quoted(std::string& out, std::string_view s, WriteOptions options = {});

// One writing interface, two backends: compact text in the order written, or
// a Value tree (whose text is then sorted). Calls must be balanced.
class Writer {
public:
    explicit Writer(std::string& out, WriteOptions options = {});
    explicit Writer(Value& tree);  // the tree is replaced by what is written
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool building_tree() const { return tree_ != nullptr; }

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);
    Writer& string(std::string_view s);
    Writer& u64(std::uint64_t v);
    Writer& i64(std::int64_t v);
    Writer& u128(::quillmere::json::u128 v);
    Writer& f64(double v);  // non-finite: null
    Writer& boolean(bool v);
    Writer& null();
    Writer& value(const Value& v);  // text: sorted keys

    // key(k) followed by the value written as write(*this, v) does.
    template <class T>
    Writer& member(std::string_view k, const T& v);

private:
    Value& slot();
    Writer& begin(bool array);
    Writer& end(bool array);
    template <class Tree, class Text>
    Writer& put(Tree&& tree_value, Text&& text);
    void comma() {
        if (need_comma_) out_->push_back(',');
    }

    std::string* out_ = nullptr;
    WriteOptions options_;
    bool need_comma_ = false;
    Value* tree_ = nullptr;
    std::vector<Value*> stack_;
    Value* pending_ = nullptr;  // object slot chosen by key()
};

// ---------------------------------------------------------------- reading

namespace detail {
struct DocData;
struct ReaderAccess;

// A non-owning reference to a callable, for the non-template reader core.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
public:
    template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef>, int> = 0>
    FnRef(F&& f) : obj_(const_cast<void*>(static_cast<const void*>(&f))),
                   call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};
}  // namespace detail

class Reader;
class Record;
class Member;

// Field presence rules (bit set).
enum Presence : std::uint8_t {
    required = 0,
    defaulted = 1,        // a missing key (or a missing trailing array value) keeps the preset value
    defaulted_or_null = 3 // as defaulted, and null also keeps the preset value
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// One JSON value being read: from a parsed document (errors carry positions)
// or from a Value tree (no positions). Cheap to copy.
class Reader {
public:
    explicit Reader(const Value& value) : value_(&value) {}

    Value::Kind kind() const;
    bool is_null() const { return kind() == Value::Kind::Null; }

    // Errors about this value, naming what was found and what was expected
    // ("invalid type: string \"4\", expected u32").
    Error invalid_type(std::string_view expected) const;
    Error invalid_value(std::string_view expected) const;
    // Any message, placed after this value.
    Error error(std::string message) const;

    // Scalars. Integers must be whole numbers within the width.
    Outcome read_bool(bool& out) const;
    Outcome read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) const;
    Outcome read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) const;
    Outcome read_u128(u128& out) const;
    Outcome read_f64(double& out) const;
    Outcome read_string(std::string& out) const;
    Outcome read_value(Value& out) const;  // the value as a tree (duplicate keys refused)

    // A sequence ("a sequence") or a map with string keys ("a map").
    Outcome read_elements(detail::FnRef<Outcome(Reader)> each, std::string_view expected = "a sequence") const;
    Outcome read_members(detail::FnRef<Outcome(const Member&)> each, std::string_view expected = "a map") const;

    // An enumeration: a string naming a variant, or an object whose single key
    // names it and whose value is null.
    Outcome read_variant(std::span<const std::string_view> names, std::size_t& index) const;
    template <class E>
    Outcome enumeration(std::span<const std::string_view> names, E& out) const {
        std::size_t index = 0;
        QM_TRY_VOID(read_variant(names, index));
        out = static_cast<E>(index);
        return {};
    }

    // A struct: the object form or the array form; anything else is an invalid
    // type expecting "struct {name}".
    Record record(std::string_view name) const;

    // A tagged union: the object holds the tag key anywhere (the array form
    // holds the tag first). bind(variant, record) binds the variant's fields;
    // they are then read from the remaining members.
    template <class F>
    Outcome tagged(std::string_view tag, std::string_view expected, std::span<const std::string_view> variants, F&& bind) const;

private:
    Reader() = default;
    Outcome read_tag(std::string_view tag, std::string_view expected, std::span<const std::string_view> variants,
                     std::size_t& variant, Record& rest) const;

    const detail::DocData* doc_ = nullptr;
    const Value* value_ = nullptr;
    std::uint32_t node_ = 0;
    bool content_ = false;          // inside a tagged union: positions fixed at its end
    std::uint32_t content_end_ = 0;
    friend struct detail::ReaderAccess;
    friend class Record;
    friend class Member;
    friend class Document;
};

// One member of an object being read with read_members.
class Member {
public:
    std::string_view key() const { return key_; }
    Reader value() const { return value_; }
    // An error placed at the key ("duplicate field `{}`" and the like).
    Error error(std::string message) const;

private:
    Member(std::string_view key, Reader value, std::uint32_t key_end) : key_(key), value_(value), key_end_(key_end) {}
    std::string_view key_;
    Reader value_;
    std::uint32_t key_end_;
    friend struct detail::ReaderAccess;
};

template <class T>
Outcome read(Reader in, T& out);

// The fields of one struct (or struct variant), bound in declaration order.
class Record {
public:
    template <class T>
    Record& field(std::string_view name, T& target, Presence presence = required);
    Record& ignore_unknown(bool ignore = true) {
        ignore_unknown_ = ignore;
        return *this;
    }
    // The name used in "struct {name}" / "struct variant {name}" texts.
    Record& name(std::string_view name) {
        name_ = name;
        return *this;
    }
    Outcome read();

    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    Record(Record&&) = default;

private:
    struct Slot {
        std::string_view name;
        void* target;
        Outcome (*read)(Reader, void*);
        std::uint8_t flags;  // bit0 missing key allowed, bit1 missing array value allowed, bit2 null keeps preset
        bool seen;
    };
    static constexpr std::size_t kInline = 24;
    explicit Record(Reader in) : in_(in) {}
    Slot& add(std::string_view name);
    Slot& slot(std::size_t i) { return i < kInline ? inline_[i] : more_[i - kInline]; }
    std::string expecting() const;

    Reader in_;
    std::string_view name_;
    bool variant_ = false;         // "struct variant" and the tag is skipped
    std::string_view tag_;         // key skipped in the object form
    bool ignore_unknown_ = false;
    std::size_t count_ = 0;
    Slot inline_[kInline];
    std::vector<Slot> more_;
    friend class Reader;
};

// A parsed JSON text that keeps members in source order, duplicates and
// positions; the text must outlive it.
class Document {
public:
    static ReadResult<Document> parse(std::string_view text, const Limits& limits = {});
    Reader root() const;
    ReadResult<Value> to_value() const;

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

private:
    Document();
    std::unique_ptr<detail::DocData> data_;
};

template <class T>
ReadResult<T> from_text(std::string_view text, const Limits& limits = {}) {
    QM_TRY(Document doc, Document::parse(text, limits));
    T out{};
    QM_TRY_VOID(read(doc.root(), out));
    return out;
}

template <class T>
ReadResult<T> from_value(const Value& value) {
    T out{};
    QM_TRY_VOID(read(Reader(value), out));
    return out;
}

// ---------------------------------------------------------------- templates

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class T, class C, class A> struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1) return "i8";
        else if constexpr (sizeof(T) == 2) return "i16";
        else if constexpr (sizeof(T) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(T) == 1) return "u8";
        else if constexpr (sizeof(T) == 2) return "u16";
        else if constexpr (sizeof(T) == 4) return "u32";
        else return "u64";
    }
}

Error duplicate_field(const Member& m);
}  // namespace detail

template <class T>
Outcome read(Reader in, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        return in.read_bool(out);
    } else if constexpr (std::is_same_v<T, u128>) {
        return in.read_u128(out);
    } else if constexpr (std::is_same_v<T, double>) {
        return in.read_f64(out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return in.read_string(out);
    } else if constexpr (std::is_same_v<T, Value>) {
        return in.read_value(out);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        std::uint64_t v = 0;
        QM_TRY_VOID(in.read_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>()));
        out = static_cast<T>(v);
        return {};
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        std::int64_t v = 0;
        QM_TRY_VOID(in.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::int_name<T>()));
        out = static_cast<T>(v);
        return {};
    } else if constexpr (detail::is_optional<T>::value) {
        if (in.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type v{};
        QM_TRY_VOID(read(in, v));
        out = std::move(v);
        return {};
    } else if constexpr (detail::is_vector<T>::value) {
        out.clear();
        return in.read_elements([&](Reader e) -> Outcome { return read(e, out.emplace_back()); });
    } else if constexpr (detail::is_string_map<T>::value) {
        out.clear();
        return in.read_members([&](const Member& m) -> Outcome {
            auto [it, inserted] = out.try_emplace(std::string(m.key()));
            if (!inserted) return err(detail::duplicate_field(m));
            return read(m.value(), it->second);
        });
    } else if constexpr (requires { T::read_json(in, out); }) {
        return T::read_json(in, out);
    } else {
        return read_json(in, out);  // found by argument-dependent lookup
    }
}

template <class T>
Record& Record::field(std::string_view name, T& target, Presence presence) {
    Slot& s = add(name);
    s.target = &target;
    s.read = [](Reader in, void* p) -> Outcome { return ::quillmere::json::read(in, *static_cast<T*>(p)); };
    std::uint8_t flags = 0;
    if (presence & defaulted) flags |= 3;
    if (presence & 2) flags |= 4;
    if constexpr (detail::is_optional<T>::value) flags |= 1;
    s.flags = flags;
    return *this;
}

template <class F>
Outcome Reader::tagged(std::string_view tag, std::string_view expected, std::span<const std::string_view> variants,
                       F&& bind) const {
    std::size_t variant = 0;
    Record rest{Reader{}};
    QM_TRY_VOID(read_tag(tag, expected, variants, variant, rest));
    bind(variant, rest);
    return rest.read();
}

template <class T>
void write(Writer& w, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_same_v<T, u128>) {
        w.u128(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.f64(static_cast<double>(v));
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        w.u64(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        w.i64(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        w.string(std::string_view(v));
    } else if constexpr (std::is_same_v<T, Value>) {
        w.value(v);
    } else if constexpr (detail::is_optional<T>::value) {
        if (v) write(w, *v);
        else w.null();
    } else if constexpr (detail::is_vector<T>::value) {
        w.begin_array();
        for (const auto& e : v) write(w, e);
        w.end_array();
    } else if constexpr (detail::is_string_map<T>::value) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            write(w, e);
        }
        w.end_object();
    } else if constexpr (requires { v.write_json(w); }) {
        v.write_json(w);
    } else {
        write_json(w, v);  // found by argument-dependent lookup
    }
}

template <class T>
Writer& Writer::member(std::string_view k, const T& v) {
    key(k);
    ::quillmere::json::write(*this, v);
    return *this;
}

// Declaration-order text of a record.
template <class T>
std::string to_text(const T& v, WriteOptions options = {}) {
    std::string out;
    Writer w(out, options);
    write(w, v);
    return out;
}

// The record as a tree (its text then has sorted keys).
template <class T>
Value to_value(const T& v) {
    Value out;
    Writer w(out);
    write(w, v);
    return out;
}

}  // namespace quillmere::json
