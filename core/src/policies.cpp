/*
 * Reads, writes, validates and looks up the rules that map a file extension to a way of counting.
 * The JSON readers only fill the structures; normalized applies the limits and builds a new,
 * lower-case, sorted profile or returns the message for the first problem it meets. rule then
 * searches a profile for a path's extension, and canonical reuses normalized to test a single
 * rule. No state is kept outside the objects themselves.
 */
#include "policies.h"

#include <algorithm>
#include <limits>

#include "base/paths.h"

namespace quillmere::policies {

namespace {

// The order must match ExtensionHandling::Kind: handling_name indexes this array by the enum
// value, and read_json casts the position back to it.
constexpr std::string_view kHandlingNames[] = {"onePage", "assigned", "uncounted", "sourceText"};
constexpr std::size_t kMaxRules = 64;
constexpr std::size_t kMaxExtensionBytes = 32;
// The field is unsigned 64-bit, but counts must also fit a signed one, so the upper half of its
// range is refused.
constexpr std::uint64_t kMaxAssignedPages = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Spelled-out ranges keep the test independent of the locale. The dot is not included, so an
// extension such as "tar.gz" fails.
bool extension_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool ascii_only(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

std::string_view handling_name(ExtensionHandling::Kind kind) { return kHandlingNames[static_cast<std::size_t>(kind)]; }

// pages has no meaning for the other kinds, so two OnePage values with pages 0 and 7 are equal.
bool ExtensionHandling::operator==(const ExtensionHandling& other) const {
    return kind == other.kind && (kind != Kind::Assigned || pages == other.pages);
}

json::Outcome ExtensionHandling::read_json(json::Reader in, ExtensionHandling& out) {
    return in.tagged("kind", "internally tagged enum ExtensionHandling", kHandlingNames,
                     [&](std::size_t variant, json::Record& rec) {
                         // Resetting the whole value first keeps a page count already in out from
                         // surviving under another kind.
                         out = ExtensionHandling{static_cast<Kind>(variant), 0};
                         switch (out.kind) {
                             case Kind::OnePage: rec.name("ExtensionHandling::OnePage"); break;
                             case Kind::Assigned: rec.name("ExtensionHandling::Assigned").field("pages", out.pages); break;
                             case Kind::Uncounted: rec.name("ExtensionHandling::Uncounted"); break;
                             case Kind::SourceText: rec.name("ExtensionHandling::SourceText"); break;
                         }
                     });
}

void ExtensionHandling::write_json(json::Writer& w) const {
    w.begin_object().member("kind", handling_name(kind));
    if (kind == Kind::Assigned) w.member("pages", pages);
    w.end_object();
}

json::Outcome ExtensionRule::read_json(json::Reader in, ExtensionRule& out) {
    return in.record("ExtensionRule").field("extension", out.extension).field("handling", out.handling).read();
}

void ExtensionRule::write_json(json::Writer& w) const {
    w.begin_object().member("extension", extension).member("handling", handling).end_object();
}

// Rules are checked in their given order, so with several bad rules the earliest decides the
// message.
Result<ExtensionProfile, std::string> ExtensionProfile::normalized() const {
    if (version != 1 || rules.size() > kMaxRules) return err(std::string(kInvalidExtensionProfile));
    ExtensionProfile out;
    out.rules.reserve(rules.size());
    for (const auto& rule : rules) {
        std::string_view extension = rule.extension;
        if (extension.empty()) return err(std::string(kInvalidExtension));
        // Only one dot is removed: ".PDF" ends as "pdf", "." is empty and refused, and "..pdf"
        // fails on its remaining dot. The length limit applies after this, so a dot plus 32
        // letters passes.
        if (extension.front() == '.') extension.remove_prefix(1);
        if (extension.empty() || extension.size() > kMaxExtensionBytes) return err(std::string(kInvalidExtension));
        if (!std::all_of(extension.begin(), extension.end(), [](char c) { return extension_byte(static_cast<unsigned char>(c)); }))
            return err(std::string(kInvalidExtension));
        std::string lower = paths::ascii_lower(extension);
        // Comparing the lower-case forms makes ".TXT" and "txt" duplicates. The rule limit keeps
        // this nested scan short.
        for (const auto& earlier : out.rules)
            if (earlier.extension == lower) return err(std::string(kDuplicateExtension));
        if (rule.handling.kind == ExtensionHandling::Kind::Assigned &&
            (rule.handling.pages == 0 || rule.handling.pages > kMaxAssignedPages))
            return err(std::string(kInvalidAssignedPages));
        out.rules.push_back(ExtensionRule{std::move(lower), rule.handling});
    }
    // Extensions are unique by now, so the order is fully determined and the same rules listed
    // differently give equal profiles.
    std::sort(out.rules.begin(), out.rules.end(),
              [](const ExtensionRule& a, const ExtensionRule& b) { return a.extension < b.extension; });
    return out;
}

// Searches the rules as stored, so it does not depend on their being sorted. The result points
// into the rules vector, and changing that vector can invalidate it.
const ExtensionRule* ExtensionProfile::rule(std::string_view path) const {
    const auto extension = paths::extension(path);
    if (!extension || extension->empty()) return nullptr;
    // Plain ASCII is the common case and skips the UTF-8 check.
    if (!ascii_only(*extension) && paths::validate_utf8(*extension)) return nullptr;
    for (const auto& r : rules) {
        if (r.extension.size() == extension->size() && paths::equals_ignore_ascii_case(r.extension, *extension))
            return &r;
    }
    return nullptr;
}

std::string ExtensionProfile::to_json_text() const { return json::to_text(*this); }
json::Value ExtensionProfile::to_json_value() const { return json::to_value(*this); }
json::ReadResult<ExtensionProfile> ExtensionProfile::from_json_text(std::string_view text) {
    return json::from_text<ExtensionProfile>(text);
}
json::ReadResult<ExtensionProfile> ExtensionProfile::from_json_value(const json::Value& value) {
    return json::from_value<ExtensionProfile>(value);
}

// Neither the version nor the rule count is checked here; normalized does that.
json::Outcome ExtensionProfile::read_json(json::Reader in, ExtensionProfile& out) {
    return in.record("ExtensionProfile").field("version", out.version).field("rules", out.rules).read();
}

void ExtensionProfile::write_json(json::Writer& w) const {
    w.begin_object().member("version", version).member("rules", rules).end_object();
}

// "pdf" with OnePage passes, while ".pdf" and "PDF" normalize to a different text and fail. A rule
// that does not normalize gives false before the result is dereferenced.
bool canonical(const ExtensionRule& rule) {
    const auto normalized = ExtensionProfile{1, {rule}}.normalized();
    return normalized && normalized->rules.front() == rule;
}

}  // namespace quillmere::policies
