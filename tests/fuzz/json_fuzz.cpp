// Fuzzes the JSON parser, the writer and the record reader.
// Invariants: no crash; parsed values write text that parses back to the same
// value and the same text; a record reads from the text exactly when it reads
// from the parsed tree, and to the same result.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace {

using namespace quillmere;

enum class Kind : std::uint8_t { Ok, Damaged, Lost };
// The names stand in enumerator order, so "lost" at index 2 pairs with Kind::Lost; a change to one
// list needs the same change to the other.
constexpr std::string_view kKindNames[] = {"ok", "damaged", "lost"};
json::Outcome read_json(json::Reader in, Kind& out) { return in.enumeration(kKindNames, out); }

struct Inner {
    std::vector<std::string> names;
    bool operator==(const Inner&) const = default;
};

struct Choice {
    std::variant<std::monostate, std::uint32_t, Inner> value;
    bool operator==(const Choice&) const = default;

    static json::Outcome read_json(json::Reader in, Choice& out) {
        static constexpr std::string_view kKinds[] = {"none", "one", "named"};
        // The index v is the tag's position in kKinds, so "named" gives 2 and falls to the last
        // branch.
        return in.tagged("kind", "internally tagged enum Choice", kKinds, [&](std::size_t v, json::Record& rec) {
            if (v == 0) {
                out.value.emplace<0>();
                rec.name("Choice::None");
            } else if (v == 1) {
                // emplace returns a reference to the new alternative, so the field is read
                // straight into the variant.
                rec.name("Choice::One").field("n", out.value.emplace<1>());
            } else {
                rec.name("Choice::Named").field("names", out.value.emplace<2>().names);
            }
        });
    }
};

// The members mix integer widths, optionals, containers and a free JSON value, so that one input
// can reach many field readers. The defaulted comparison takes in each member, which the check of
// text against tree relies on.
struct Record {
    std::uint32_t version = 1;
    bool flag = true;
    std::optional<json::u128> when;
    std::optional<std::uint64_t> size;
    std::int64_t delta = 0;
    double ratio = 0;
    Kind kind = Kind::Ok;
    std::map<std::string, std::uint64_t> counts;
    std::vector<Choice> choices;
    json::Value extra;
    bool operator==(const Record&) const = default;

    static json::Outcome read_json(json::Reader in, Record& out) {
        return in.record("Record")
            .field("version", out.version)
            .field("flag", out.flag, json::defaulted)
            .field("when", out.when)
            .field("size", out.size)
            .field("delta", out.delta, json::defaulted)
            .field("ratio", out.ratio, json::defaulted_or_null)
            .field("kind", out.kind, json::defaulted)
            .field("counts", out.counts, json::defaulted)
            .field("choices", out.choices, json::defaulted)
            .field("extra", out.extra, json::defaulted)
            .read();
    }
};

[[noreturn]] void fail() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const json::Limits limits{.max_bytes = 1 << 16, .recursion_limit = 64};

    auto value = json::parse(text, limits);
    if (value.ok()) {
        std::string written = json::to_string(*value);
        // Escapes can make the written text longer than the input, which is held to 65,536 bytes,
        // so this parse allows 1,048,576; the depth limit stays at 64, since writing adds no
        // nesting.
        auto again = json::parse(written, json::Limits{.max_bytes = 1 << 20, .recursion_limit = 64});
        if (!again.ok() || !(*again == *value) || json::to_string(*again) != written) fail();
        std::string escaped = json::to_string(*value, json::WriteOptions{.escape_slash = true});
        // Only the value is compared here, because escaped slashes make the text differ: a/b is
        // written as a\/b.
        auto slashed = json::parse(escaped, json::Limits{.max_bytes = 1 << 20, .recursion_limit = 64});
        if (!slashed.ok() || !(*slashed == *value)) fail();
    } else if (value.error().to_string().empty()) {
        fail();
    }

    // This runs even when the parse above failed, so malformed text reaches the record reader too;
    // only the comparison below needs a tree.
    auto from_text = json::from_text<Record>(text, limits);
    if (value.ok()) {
        auto from_value = json::from_value<Record>(*value);
        if (from_text.ok() != from_value.ok()) fail();
        if (from_text.ok() && !(*from_text == *from_value)) fail();
        // A tree is read without its source text, so an error found in it must not claim a
        // position.
        if (!from_value.ok() && from_value.error().position) fail();
    }
    if (!from_text.ok() && from_text.error().message.empty()) fail();
    return 0;
}
