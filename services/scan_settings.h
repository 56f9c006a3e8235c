// The native scan settings: ScanDefaults with its eight optional profile
// records, and RecentScan, one entry of the recent-scan list. Plain values:
// copied on assignment, safe to hand between threads.
//
//   ScanDefaults settings;                                  // the built-in values
//   std::string stored = settings.to_json_text();           // 13 keys: no counting or Word profile
//   auto read = ScanDefaults::from_json_text(stored);       // Decoded<ScanDefaults>
//   if (!read) log(read.error().text());                    // "Missing value at pathOrder"
//   if (!read->isValid()) refuse();                         // the scan would be refused
//   auto rules = read->extensionProfile->normalized();      // none when not acceptable
//
// Rules it keeps:
// - JSON: each profile uses the engine's keys, value texts and version 1,
//   so the text the services write for a profile is one the engine reads as
//   its own record. Records are written in their coding order, optional
//   fields only when present (never as null), "/" escaped as "\/" as the
//   platform encoder does; includeCloudOnly is not part of the JSON form.
// - Decoding (services/records.h) does not validate: out-of-range numbers,
//   unknown mode texts and other versions decode. An absent optional profile
//   stays absent; no built-in value is filled in. ExtensionHandling has two
//   failures of its own: kOnlyFixedPages and kUnknownRule.
// - Validity: isValid() answers without a reason and changes nothing; the
//   ranges, the text page's capacity and the extension normalisation are
//   the engine's own checks (pages.h, policies.h). Sheet names are checked
//   here: not blank after trimming white space and line breaks, at most 1024
//   bytes, no character of general category Cc or Cf, no two equal after
//   the default lower-casing.
// - Equality covers every field (includeCloudOnly too); lists compare in
//   order; texts compare as Unicode strings (canonically equivalent texts
//   are equal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "services/records.h"

namespace quillmere::production {

namespace settings_msg {
inline constexpr std::string_view kOnlyFixedPages = "Only fixed pages have a page value";
inline constexpr std::string_view kUnknownRule = "Unknown extension rule";
}  // namespace settings_msg

// The largest settings or recent-scan text read.
inline constexpr std::size_t kMaxSettingsBytes = 4u << 20;

struct PresentationProfile {
    std::int64_t version = 1;        // 1
    bool includeHidden = false;
    std::int64_t slidesPerPage = 1;  // 1, 2, 3, 4, 6 or 9
    bool notesPages = false;         // only with one slide per page

    static constexpr std::string_view kKeys[] = {"version", "includeHidden", "slidesPerPage", "notesPages"};
    static auto tie(auto& p) { return std::tie(p.version, p.includeHidden, p.slidesPerPage, p.notesPages); }
    bool isValid() const;
};

struct TextProfile {
    std::optional<bool> countWords = true;
    std::int64_t version = 1;               // 1
    std::int64_t paperWidthPoints = 612;    // 144..2000
    std::int64_t paperHeightPoints = 792;   // 144..2000
    std::int64_t marginPoints = 72;         // 0..500, twice less than width and height
    std::int64_t fontSizePoints = 10;       // 6..72
    std::int64_t lineSpacingPercent = 120;  // 80..300
    std::int64_t tabWidth = 4;              // 1..16
    bool wrap = true;

    static constexpr std::string_view kKeys[] = {"countWords",     "version",        "paperWidthPoints",
                                                 "paperHeightPoints", "marginPoints", "fontSizePoints",
                                                 "lineSpacingPercent", "tabWidth",   "wrap"};
    static auto tie(auto& p) {
        return std::tie(p.countWords, p.version, p.paperWidthPoints, p.paperHeightPoints, p.marginPoints,
                        p.fontSizePoints, p.lineSpacingPercent, p.tabWidth, p.wrap);
    }
    // The ranges, and at least 2 columns and 1 row per page.
    bool isValid() const;
};

struct WordProfile {
    std::int64_t version = 1;                 // 1
    std::string mode = "legacyBodyEstimate";  // or "localLayoutRender"

    static constexpr std::string_view kKeys[] = {"version", "mode"};
    static auto tie(auto& p) { return std::tie(p.version, p.mode); }
};

struct ImageProfile {
    std::int64_t version = 1;                // 1
    std::string stillImages = "fitOnePage";  // or "uncounted"

    static constexpr std::string_view kKeys[] = {"version", "stillImages"};
    static auto tie(auto& p) { return std::tie(p.version, p.stillImages); }
};

struct DelimitedProfile {
    std::int64_t version = 1;            // 1
    std::string mode = "sourceText";     // or "table"
    std::int64_t columnWidthCells = 20;  // 1..200

    static constexpr std::string_view kKeys[] = {"version", "mode", "columnWidthCells"};
    static auto tie(auto& p) { return std::tie(p.version, p.mode, p.columnWidthCells); }
};

struct SpreadsheetProfile {
    std::int64_t version = 1;  // 1
    bool savedPrintLayout = false;
    std::int64_t paperWidthPoints = 612;   // 144..2000
    std::int64_t paperHeightPoints = 792;  // 144..2000
    std::int64_t marginPoints = 72;        // 0..500, twice less than width and height
    std::int64_t scalePercent = 100;       // 10..400
    bool includeHidden = false;

    static constexpr std::string_view kKeys[] = {"version",      "savedPrintLayout", "paperWidthPoints", "paperHeightPoints",
                                                 "marginPoints", "scalePercent",     "includeHidden"};
    static auto tie(auto& p) {
        return std::tie(p.version, p.savedPrintLayout, p.paperWidthPoints, p.paperHeightPoints, p.marginPoints,
                        p.scalePercent, p.includeHidden);
    }
    bool isValid() const;
};

struct SpreadsheetCountingProfile {
    // The sheet selection.
    struct Sheets {
        std::string kind;                               // "all", "visible" or "named"
        std::optional<std::vector<std::string>> names;  // only with "named", 1..256

        static constexpr std::string_view kKeys[] = {"kind", "names"};
        static auto tie(auto& s) { return std::tie(s.kind, s.names); }
        bool isValid() const;
    };

    std::int64_t version = 1;               // 1
    std::string mode = "estimate";          // or "onePagePerTab", "localOfficeLayout"
    std::optional<Sheets> sheets;           // the two sheet modes only
    std::optional<std::string> printAreas;  // "localOfficeLayout" only

    static constexpr std::string_view kKeys[] = {"version", "mode", "sheets", "printAreas"};
    static auto tie(auto& p) { return std::tie(p.version, p.mode, p.sheets, p.printAreas); }
    bool isValid() const;
};

// {"kind":"assigned","pages":N}, {"kind":"onePage"}, {"kind":"uncounted"},
// {"kind":"sourceText"}.
struct ExtensionHandling {
    enum class Kind : std::uint8_t { assigned, onePage, uncounted, sourceText };
    Kind kind = Kind::onePage;
    std::uint64_t pages = 0;  // assigned only

    static Decoded<ExtensionHandling> decode(const json::Value& value, const std::string& path);
    void write_json(json::Writer& w) const;
    // Same case and, for assigned, the same count.
    bool operator==(const ExtensionHandling& other) const;
};

struct ExtensionRule {
    std::string fileExtension;  // JSON "extension": with or without one leading dot
    ExtensionHandling handling;

    static constexpr std::string_view kKeys[] = {"extension", "handling"};
    static auto tie(auto& r) { return std::tie(r.fileExtension, r.handling); }
};

struct ExtensionProfile {
    std::int64_t version = 1;          // 1
    std::vector<ExtensionRule> rules;  // at most 64

    static constexpr std::string_view kKeys[] = {"version", "rules"};
    static auto tie(auto& p) { return std::tie(p.version, p.rules); }
    // Version 1, at most 64 rules, extensions of 1 to 32 ASCII letters,
    // digits, "_" or "-" once one leading dot is dropped, lower-cased, one
    // rule each, assigned counts 1 to 2^63 - 1; sorted by extension. None
    // when any of that fails.
    std::optional<ExtensionProfile> normalized() const;
};

// The settings of the next scan.
struct ScanDefaults {
    bool includeZip = true;
    bool includeCloudOnly = false;  // not in the JSON form
    bool duplicates = false;
    bool automaticConcurrency = true;   // a scan then uses 4 parser threads
    std::int64_t concurrency = 4;       // 1..16
    std::int64_t timeoutSeconds = 120;  // 1..86400
    bool automaticReports = true;
    bool pathOrder = false;
    std::optional<PresentationProfile> presentationProfile = PresentationProfile{};
    std::optional<SpreadsheetProfile> spreadsheetProfile = SpreadsheetProfile{};
    std::optional<SpreadsheetCountingProfile> spreadsheetCountingProfile;
    std::optional<ImageProfile> imageProfile = ImageProfile{};
    std::optional<TextProfile> textProfile = TextProfile{};
    std::optional<WordProfile> wordProfile;
    std::optional<DelimitedProfile> delimitedProfile = DelimitedProfile{};
    std::optional<ExtensionProfile> extensionProfile = ExtensionProfile{};

    // The JSON form, in coding order.
    static constexpr std::string_view kKeys[] = {
        "includeZip",         "duplicates",       "automaticConcurrency", "concurrency",
        "timeoutSeconds",     "automaticReports", "pathOrder",            "presentationProfile",
        "textProfile",        "wordProfile",      "delimitedProfile",     "spreadsheetProfile",
        "spreadsheetCountingProfile", "imageProfile", "extensionProfile"};
    static auto tie(auto& d) {
        return std::tie(d.includeZip, d.duplicates, d.automaticConcurrency, d.concurrency, d.timeoutSeconds,
                        d.automaticReports, d.pathOrder, d.presentationProfile, d.textProfile, d.wordProfile,
                        d.delimitedProfile, d.spreadsheetProfile, d.spreadsheetCountingProfile, d.imageProfile,
                        d.extensionProfile);
    }

    // Acceptable for a scan: the numbers' ranges and every profile, an
    // absent profile standing for its built-in value.
    bool isValid() const;
    // Every field, includeCloudOnly too.
    bool operator==(const ScanDefaults& other) const;

    static Decoded<ScanDefaults> from_json_text(std::string_view text);
    std::string to_json_text() const;
};

// One entry of the recent scans.
struct RecentScan {
    std::string id;  // the scan identifier
    std::string source;
    std::optional<std::string> started;
    std::string state;
    std::string coverage;
    std::string path;  // the saved-scan document
    std::optional<Bytes> bookmark;
    std::optional<Bytes> directoryBookmark;
    std::optional<bool> discoveryFinished;
    std::optional<std::string> discoveryCoverage;
    // While it says "running": the process writing its document, written as
    // owner::mark_to_text (its place with it); the older "<pid> <start>"
    // form is still read.
    std::optional<std::string> owner;

    static constexpr std::string_view kKeys[] = {"id",       "source",   "started",           "state",
                                                 "coverage", "path",     "bookmark",          "directoryBookmark",
                                                 "discoveryFinished", "discoveryCoverage", "owner"};
    static auto tie(auto& r) {
        return std::tie(r.id, r.source, r.started, r.state, r.coverage, r.path, r.bookmark, r.directoryBookmark,
                        r.discoveryFinished, r.discoveryCoverage, r.owner);
    }
    // Recent scans have no equality.
    bool operator==(const RecentScan&) const = delete;

    static Decoded<RecentScan> from_json_text(std::string_view text);
    std::string to_json_text() const;
};

}  // namespace quillmere::production
