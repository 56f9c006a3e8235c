// Per-extension rules that decide, ahead of format recognition, how files
// with an extension are counted: one page, a fixed number of pages, not
// counted, or measured as source text.
//
// A scan works only with a normalized profile: version 1, at most 64 rules,
// lower-case extensions of 1 to 32 letters, digits, "_" or "-", one rule per
// extension, sorted by extension in byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace quillmere::policies {

// A tagged union in JSON: {"kind":"onePage"}, {"kind":"assigned","pages":N},
// {"kind":"uncounted"}, {"kind":"sourceText"}.
struct ExtensionHandling {
    enum class Kind : std::uint8_t { OnePage, Assigned, Uncounted, SourceText };
    Kind kind = Kind::OnePage;
    std::uint64_t pages = 0;  // Assigned only

    static ExtensionHandling one_page() { return ExtensionHandling{Kind::OnePage, 0}; }
    static ExtensionHandling assigned(std::uint64_t pages) { return ExtensionHandling{Kind::Assigned, pages}; }
    static ExtensionHandling uncounted() { return ExtensionHandling{Kind::Uncounted, 0}; }
    static ExtensionHandling source_text() { return ExtensionHandling{Kind::SourceText, 0}; }

    // Same variant; for Assigned the same pages.
    bool operator==(const ExtensionHandling& other) const;

    static json::Outcome read_json(json::Reader in, ExtensionHandling& out);
    void write_json(json::Writer& w) const;
};

// "onePage", "assigned", "uncounted", "sourceText".
std::string_view handling_name(ExtensionHandling::Kind kind);

struct ExtensionRule {
    std::string extension;       // "extension"
    ExtensionHandling handling;  // "handling"

    bool operator==(const ExtensionRule&) const = default;

    static json::Outcome read_json(json::Reader in, ExtensionRule& out);
    void write_json(json::Writer& w) const;
};

inline constexpr std::string_view kInvalidExtensionProfile = "Use extension profile 1 with at most 64 rules";
inline constexpr std::string_view kInvalidExtension = "Use an extension of 1–32 letters, digits, underscores or hyphens";
inline constexpr std::string_view kDuplicateExtension = "Each extension may have one rule";
inline constexpr std::string_view kInvalidAssignedPages = "Assigned pages must be a positive signed 64-bit integer";

struct ExtensionProfile {
    std::uint32_t version = 1;          // "version"
    std::vector<ExtensionRule> rules;   // "rules"

    // The canonical profile, or one of the four messages above. The input is
    // not changed.
    Result<ExtensionProfile, std::string> normalized() const;

    // The rule for a path's extension (ASCII case ignored), or nullptr. The
    // pointer stays valid while the profile lives. Allocation-free.
    const ExtensionRule* rule(std::string_view path) const;

    std::string to_json_text() const;
    json::Value to_json_value() const;
    static json::ReadResult<ExtensionProfile> from_json_text(std::string_view text);
    static json::ReadResult<ExtensionProfile> from_json_value(const json::Value& value);

    static json::Outcome read_json(json::Reader in, ExtensionProfile& out);
    void write_json(json::Writer& w) const;
    bool operator==(const ExtensionProfile&) const = default;
};

// True when the rule is stored in canonical form: the profile of version 1
// holding only this rule normalizes, and its one rule equals the given rule.
bool canonical(const ExtensionRule& rule);

}  // namespace quillmere::policies
