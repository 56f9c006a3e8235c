// The controlled XML event reader: one XML document read from start to end
// under the document's work control and fixed budgets, handed to a handler
// as start, end, text and instruction events with resolved names.
//
// Accepted subset: UTF-8 (or US-ASCII) text, no document type declaration,
// exactly one root element, only white space outside it, XML characters only.
// Limits: a markup token takes at most 2 MiB of input, the source delivers
// exactly `expanded` bytes, at most 64 open elements and 4,096 attributes
// per element (namespace declarations included).
//
// The reader never reads ahead of the token it is working on, allocates its
// buffers once per call and reuses them, so the cost per event is constant.
//
// Namespaces: the "xml" prefix is always bound to the XML namespace and the
// "xmlns" prefix is reserved; rebinding either, or binding another prefix to
// their URIs, is refused ("Reserved XML namespace prefix"). A qualified name
// is one name or two joined by one colon: a second colon fails the name. A
// prefix bound to the empty name is refused ("Invalid XML namespace
// declaration"); `xmlns=""` undeclares the default namespace. An element or
// attribute without a namespace has an empty `namespace_`.
//
// White space before and after the root reaches the handler as Text with an
// empty stack; handlers that gather text ignore events with an empty stack.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control.h"
#include "base/io_error.h"
#include "base/result.h"
#include "xlsx/xlsx.h"

namespace quillmere::xlsx::xml {

inline constexpr std::size_t kBufferSize = 8192;
inline constexpr std::uint64_t kTokenBudget = 2097152;  // 2 MiB
inline constexpr std::size_t kMaxDepth = 64;
inline constexpr std::size_t kMaxAttributes = 4096;

inline constexpr std::string_view kSpreadsheetMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kSpreadsheetMainStrict = "http://purl.oclc.org/ooxml/spreadsheetml/main";
inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// One attribute: namespace URI of its prefix (empty without prefix), local
// name and the value with references replaced.
struct Attribute {
    std::string namespace_;
    std::string local;
    std::string value;

    bool operator==(const Attribute&) const = default;
};

// The attributes of one element in document order. The reader reuses the
// storage between elements; a copy holds only the live attributes.
class Attributes {
public:
    using const_iterator = const Attribute*;

    Attributes() = default;
    Attributes(std::initializer_list<Attribute> list) : items_(list), count_(items_.size()) {}
    Attributes(const Attributes& other) : items_(other.begin(), other.end()), count_(other.count_) {}
    Attributes& operator=(const Attributes& other) {
        if (this != &other) {
            items_.assign(other.begin(), other.end());
            count_ = other.count_;
        }
        return *this;
    }
    Attributes(Attributes&&) noexcept = default;
    Attributes& operator=(Attributes&&) noexcept = default;

    const Attribute* begin() const { return items_.data(); }
    const Attribute* end() const { return items_.data() + count_; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const Attribute& operator[](std::size_t i) const { return items_[i]; }

    bool operator==(const Attributes& other) const {
        return std::equal(begin(), end(), other.begin(), other.end());
    }

    // Reader side: the heap the slots hold, live or not.
    std::size_t storage() const {
        std::size_t n = items_.capacity() * sizeof(Attribute);
        for (const Attribute& a : items_) n += a.namespace_.capacity() + a.local.capacity() + a.value.capacity();
        return n;
    }
    // Reader side: drop the live attributes and keep the storage.
    void reset() { count_ = 0; }
    // Reader side: the next slot, its strings to be assigned by the caller.
    Attribute& append() {
        if (count_ == items_.size()) items_.emplace_back();
        return items_[count_++];
    }

private:
    std::vector<Attribute> items_;
    std::size_t count_ = 0;
};

// One open element: namespace URI of its name (the default namespace
// applies; empty without one), local name and attributes.
struct Element {
    std::string namespace_;
    std::string local;
    Attributes attributes;

    // The value of the first attribute without namespace named `local`.
    std::optional<std::string_view> attr(std::string_view local_name) const;
    // The same; a missing attribute is Damaged "Missing attribute {}".
    Result<std::string_view> required(std::string_view local_name) const;
    // True when the element is `local_name` in the SpreadsheetML main
    // namespace, Transitional or Strict.
    bool main(std::string_view local_name) const;
    // True when the element is in that namespace at all.
    bool in_main() const { return namespace_ == kSpreadsheetMain || namespace_ == kSpreadsheetMainStrict; }

    bool operator==(const Element&) const = default;
};

// What the handler receives. `element` is set for Start and End, `text` for
// Text; Instruction carries nothing. Both are views valid during the call.
struct Event {
    enum Kind : std::uint8_t { Start, End, Text, Instruction };

    Kind kind;
    const Element* element = nullptr;
    std::string_view text;
};

// The stack of open elements, root first.
using Stack = std::span<const Element>;

// A byte source read by the XML reader: `read` fills up to buf.size() bytes
// and returns how many (0 at the end), or an I/O error.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual io::Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

// A byte slice held in memory.
class SliceSource final : public ByteSource {
public:
    explicit SliceSource(std::string_view bytes) : bytes_(bytes) {}
    io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// Type-erased reference to a handler; no allocation.
class HandlerRef {
public:
    template <class H, std::enable_if_t<!std::is_same_v<std::remove_cv_t<H>, HandlerRef>, int> = 0>
    HandlerRef(H& h) : object_(const_cast<void*>(static_cast<const void*>(std::addressof(h)))), call_(&invoke<H>) {}
    Result<void> operator()(const Event& event, Stack stack) const { return call_(object_, event, stack); }

private:
    template <class H>
    static Result<void> invoke(void* object, const Event& event, Stack stack) {
        return (*static_cast<H*>(object))(event, stack);
    }
    void* object_;
    Result<void> (*call_)(void*, const Event&, Stack);
};

// Reads one document from `source`, which must deliver exactly `expanded`
// bytes, and calls `handler(const Event&, Stack)` for every event; the
// handler returns Result<void> and its error ends the read unchanged.
Result<void> parse_controlled_ref(ByteSource& source, std::uint64_t expanded, HandlerRef handler,
                                         const control::WorkControl& control);

template <class Handler>
Result<void> parse_controlled(ByteSource& source, std::uint64_t expanded, Handler&& handler,
                                     const control::WorkControl& control) {
    return parse_controlled_ref(source, expanded, HandlerRef(handler), control);
}

template <class Handler>
Result<void> parse_controlled(ByteSource&& source, std::uint64_t expanded, Handler&& handler,
                                     const control::WorkControl& control) {
    return parse_controlled_ref(source, expanded, HandlerRef(handler), control);
}

// An in-memory XML text, read with `expanded` equal to its length.
template <class Handler>
Result<void> parse_controlled(std::string_view bytes, Handler&& handler, const control::WorkControl& control) {
    SliceSource source(bytes);
    return parse_controlled_ref(source, bytes.size(), HandlerRef(handler), control);
}

// One piece of character data: every character must be an XML character
// ("Invalid XML character"); inside the root it goes to the handler, outside
// it only when it is white space ("Text outside XML root").
Result<void> text_event(std::string_view text, Stack stack, HandlerRef handler);

// Validates UTF-8; on a fault returns its description ("invalid utf-8
// sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from
// index 3").
std::optional<std::string> utf8_fault(std::string_view bytes);

}  // namespace quillmere::xlsx::xml
