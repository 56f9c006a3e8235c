// The package inventory, the canonical part-name rule and the content types
// of every part.
#include <array>
#include <map>
#include <utility>

#include "base/uuid.h"
#include "xlsx/native_input.h"
#include "xlsx/native_input_internal.h"

namespace quillmere::xlsx::native_input {

using namespace std::string_view_literals;

using detail::refuse;

// Puts the shared prefix before the reason, so refusals built here begin alike. Reserving the
// total length first avoids a second allocation.
Error unsupported(std::string_view reason) {
    std::string message;
    message.reserve(kRefusalPrefix.size() + reason.size());
    message.append(kRefusalPrefix).append(reason);
    return Error{scan::Status::Unsupported, std::move(message)};
}

// ---------------------------------------------------------------- names

namespace {

// These are the Windows device names, matched without regard to case. The numbered ones run from 1
// to 9, so "com1" is reserved and "com0" is not.
bool reserved_stem(std::string_view stem) {
    if (stem.size() == 3) {
        return detail::iequals(stem, "con") || detail::iequals(stem, "prn") || detail::iequals(stem, "aux") ||
               detail::iequals(stem, "nul");
    }
    if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
        return detail::iequals(stem.substr(0, 3), "com") || detail::iequals(stem.substr(0, 3), "lpt");
    }
    return false;
}

bool canonical_segment(std::string_view segment) {
    if (segment.empty() || segment == "."sv || segment == ".."sv) return false;
    // Windows drops a trailing dot or space, so two different names could otherwise end up as the
    // same file.
    if (segment.back() == '.' || segment.back() == ' ') return false;
    // The stem ends at the first dot, not the last: "con.tar.xml" has stem "con" and is refused,
    // while "console.xml" passes. Without a dot the whole segment is the stem.
    return !reserved_stem(segment.substr(0, segment.find('.')));
}

// The payload screening of a lowered entry name.
bool payload(std::string_view lowered) {
    // Must match a whole path segment, so "word/embeddings/a.docx" is caught and
    // "word/myembeddings.xml" is not. The `kContained` words below match anywhere in the name.
    // Both lists are lower case, which is why the caller lowers the name first.
    static constexpr std::array<std::string_view, 9> kSegments{
        "activex",     "customui",    "embeddings",   "pivotcache",   "querytables",
        "macrosheets", "pivottables", "dialogsheets", "externallinks"};
    static constexpr std::array<std::string_view, 4> kContained{"vbaproject", "oleobject", "connections",
                                                                "attachedtemplate"};
    std::size_t from = 0;
    while (true) {
        std::size_t slash = lowered.find('/', from);
        std::string_view segment = lowered.substr(from, slash == std::string_view::npos ? slash : slash - from);
        for (std::string_view s : kSegments)
            if (segment == s) return true;
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    for (std::string_view s : kContained)
        if (lowered.find(s) != std::string_view::npos) return true;
    return lowered.size() >= 4 && lowered.substr(lowered.size() - 4) == ".bin"sv;
}

}  // namespace

// Accepts relative, slash-separated ASCII names. Each segment is checked in turn, and as an empty
// segment fails, a leading, trailing or doubled slash does too.
bool canonical(std::string_view name) {
    if (name.empty() || name.size() > kMaxName) return false;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || c < 0x20 || c == 0x7F) return false;
        // With '%' refused, a name has no escaped spelling and can be compared byte for byte.
        if (ch == '#' || ch == '%' || ch == ':' || ch == '?' || ch == '\\') return false;
    }
    std::size_t from = 0;
    while (true) {
        std::size_t slash = name.find('/', from);
        if (!canonical_segment(name.substr(from, slash == std::string_view::npos ? slash : slash - from)))
            return false;
        if (slash == std::string_view::npos) return true;
        from = slash + 1;
    }
}

std::optional<std::uint32_t> hex32(std::string_view text) {
    // Exactly eight digits fill 32 bits, so the shift below never pushes out a digit that counts.
    // "0000000A" gives 10, while "A" alone is refused.
    if (text.size() != 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        std::uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else return std::nullopt;
        value = value << 4 | digit;
    }
    return value;
}

bool guid(std::string_view text) {
    // The length is 36 characters plus two braces. Testing it first keeps `front` and `back` from
    // being called on an empty view.
    return text.size() == 38 && text.front() == '{' && text.back() == '}' && uuid::is_valid(text.substr(1, 36));
}

// ---------------------------------------------------------------- inventory

Result<Inventory> native_parts(const package::Package& package, bool spreadsheet, const control::WorkControl& control) {
    // Checks each entry of the package and returns the names of the parts. Directory entries go
    // through the same name checks and count towards the size limit, but stay out of the
    // inventory.
    const std::vector<std::string_view> names = package.names();
    if (names.size() > kMaxEntries) return err(limit(kPartLimit));
    Inventory inventory;
    // Lowered key -> (key as stored, directory flag).
    std::map<std::string, std::pair<std::string, bool>, std::less<>> lowered;
    std::uint64_t declared = 0;
    std::string low;
    for (std::string_view name : names) {
        QM_TRY_VOID(detail::io_stop(control));
        const bool directory = !name.empty() && name.back() == '/';
        // For a spreadsheet the trailing slash stays on, so `canonical` meets an empty last
        // segment and refuses every directory entry. Otherwise the slash is cut, and "word/" is
        // checked as "word".
        std::string_view key = directory && !spreadsheet ? name.substr(0, name.size() - 1) : name;
        if (!canonical(key)) return refuse(kNoncanonicalName);
        detail::lower_into(low, key);
        // Names that differ only in case collide here, as do a part "word" and a directory
        // "word/", whose slash has been removed.
        auto [at, inserted] = lowered.try_emplace(low, std::string(key), directory);
        if (!inserted) return refuse(kNoncanonicalName);
        if (payload(at->first)) return refuse(kPayload);
        QM_TRY(std::uint64_t size, package.part_size(name));
        declared = detail::add_saturating(declared, size);
        // Tested after each addition, so the walk stops at the first entry that takes the total
        // over the limit.
        if (declared > kMaxExpanded) return err(limit(kExpandedLimit));
        if (directory) {
            QM_TRY_VOID(package.plain_directory(name));
        } else {
            QM_TRY_VOID(package.plain_part(name));
            inventory.emplace(name);
        }
    }
    // Every ancestor path that names an entry must name a directory entry
    // spelled exactly as the descendant spells it.
    for (const auto& [key, entry] : lowered) {
        QM_TRY_VOID(detail::io_stop(control));
        const std::string& stored = entry.first;
        // Visits each proper ancestor: for "word/media/a.png" these are "word" and "word/media".
        // This needs the completed map, because a directory may be listed after its contents.
        for (std::size_t i = key.find('/'); i != std::string::npos; i = key.find('/', i + 1)) {
            auto ancestor = lowered.find(std::string_view(key).substr(0, i));
            // Directory entries are optional, so an ancestor without one is no error.
            if (ancestor == lowered.end()) continue;
            // Lowering keeps the length, so `i` cuts the stored spelling at the same slash. A
            // directory "Word/" beside "word/a.xml" is refused, as is a part named "word" beside
            // it.
            if (!ancestor->second.second || ancestor->second.first != std::string_view(stored).substr(0, i))
                return refuse(kCollision);
        }
    }
    return inventory;
}

// ---------------------------------------------------------------- content types

namespace {

struct RootRow {
    std::string_view content_type;
    Root root;
};

constexpr std::string_view kWordML = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
constexpr std::string_view kSheetML = "application/vnd.openxmlformats-officedocument.spreadsheetml.";

// Maps each content type to the root element its part must have. The size must equal the number of
// rows: a spare row would be empty and make `root_type` match an empty content type. The two
// "Properties" roots differ only by namespace, so a root is identified by both values.
constexpr std::array<RootRow, 28> kRoots{{
    {kWordMainType, {"document", uri::kW}},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml", {"styles", uri::kW}},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml", {"hdr", uri::kW}},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml", {"ftr", uri::kW}},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml", {"settings", uri::kW}},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.endnotes+xml", {"endnotes", uri::kW}},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.comments+xml", {"comments", uri::kW}},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml", {"numbering", uri::kW}},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.fontTable+xml", {"fonts", uri::kW}},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.footnotes+xml", {"footnotes", uri::kW}},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.webSettings+xml", {"webSettings", uri::kW}},
    {"application/vnd.ms-word.stylesWithEffects+xml", {"styles", uri::kW}},
    {kCommentsExtendedType, {"commentsEx", uri::kW15}},
    {kCommentsIdsType, {"commentsIds", uri::kW16Cid}},
    {kSheetMainType, {"workbook", uri::kS}},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml", {"worksheet", uri::kS}},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.chartsheet+xml", {"chartsheet", uri::kS}},
    {kSheetStylesType, {"styleSheet", uri::kS}},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml", {"sst", uri::kS}},
    {"application/vnd.openxmlformats-officedocument.theme+xml", {"theme", uri::kA}},
    {"application/vnd.openxmlformats-officedocument.drawing+xml", {"wsDr", uri::kSheetDrawing}},
    {"application/vnd.openxmlformats-officedocument.drawingml.chart+xml", {"chartSpace", uri::kChart}},
    {kRelationshipsType, {"Relationships", uri::kPackageRelationships}},
    {"application/vnd.openxmlformats-package.core-properties+xml", {"coreProperties", uri::kCore}},
    {"application/vnd.openxmlformats-officedocument.custom-properties+xml", {"Properties", uri::kCustom}},
    {"application/vnd.openxmlformats-officedocument.extended-properties+xml", {"Properties", uri::kExtended}},
    {kDownRevContentType, {"downRevStg", uri::kA}},
    {kPersistenceContentType, {"e2oholder", uri::kWordDrawing}},
}};

// Compile-time checks that the two main types, which are defined elsewhere, keep the family prefix
// that the literal rows spell out.
static_assert(kWordMainType.substr(0, kWordML.size()) == kWordML);
static_assert(kSheetMainType.substr(0, kSheetML.size()) == kSheetML);

constexpr std::string_view kContentTypesPart = "[Content_Types].xml";

bool custom_xml_name(std::string_view name) {
    // The length test also keeps `size() - 4` from wrapping. The match is case-sensitive, and a
    // relationship part below the folder fails because it ends in ".rels".
    return name.size() >= 10 && name.substr(0, 10) == "customXml/"sv && name.substr(name.size() - 4) == ".xml"sv;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool trash_item(std::string_view name) {
    // Eight characters of folder, four hex digits and four of extension make 16, as in
    // "[trash]/00A1.dat".
    if (name.size() != 16 || name.substr(0, 8) != "[trash]/"sv || name.substr(12) != ".dat"sv) return false;
    for (char c : name.substr(8, 4))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The handler that reads "[Content_Types].xml" into its two maps.
struct ContentTypesHandler {
    // Held by reference, so the inventory must outlive the handler.
    const Inventory& inventory;
    bool theme;
    // Keyed by lowered extension without its dot.
    std::map<std::string, std::string, std::less<>> defaults;
    // Keyed by part name as the inventory spells it, without the leading slash. Unlike extensions,
    // these keys keep their case.
    std::map<std::string, std::string, std::less<>> overrides;

    Result<void> operator()(const xml::Event& event, xml::Stack stack) {
        switch (event.kind) {
            case xml::Event::Instruction: return refuse(kInstructions);
            case xml::Event::Text:
                // Whitespace between declarations is allowed, other text is not.
                if (!detail::blank(event.text)) return err(damaged(kContentTypeText));
                return {};
            case xml::Event::End: return {};
            case xml::Event::Start: break;
        }
        const xml::Element& e = *event.element;
        if (e.namespace_ != uri::kContentTypes) return err(damaged(kContentTypesRoot));
        // `stack` holds the ancestors without the element itself, so 0 is the root and 1 a
        // declaration.
        const std::size_t depth = stack.size();
        if (depth == 0) {
            if (e.local != "Types"sv || !e.attributes.empty()) return err(damaged(kContentTypesRoot));
            return {};
        }
        if (depth >= 2) return refuse(kNestedDeclarations);
        std::string key;
        std::map<std::string, std::string, std::less<>>* target = nullptr;
        if (e.local == "Default"sv) {
            QM_TRY(std::string_view extension, e.required("Extension"));
            if (extension.empty()) return refuse(kExtension);
            // Letters and digits only, so a key in `defaults` can never hold a slash or a dot. The
            // lookup in `types` relies on this.
            for (char c : extension)
                if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
                    return refuse(kExtension);
            detail::lower_into(key, extension);
            target = &defaults;
        } else if (e.local == "Override"sv) {
            QM_TRY(std::string_view name, e.required("PartName"));
            if (name.empty() || name.front() != '/') return err(damaged(kPartPath));
            // "/word/document.xml" becomes "word/document.xml", the form the inventory uses.
            name.remove_prefix(1);
            // An override must name an existing part, and the content types part may not declare a
            // type for itself.
            if (!canonical(name) || inventory.find(name) == inventory.end() || name == kContentTypesPart)
                return err(damaged(kAbsentPart));
            key.assign(name);
            target = &overrides;
        } else {
            return refuse(kUnknownDeclaration);
        }
        // Each declaration needs its key and its content type, so a count of two leaves no room
        // for an extra attribute.
        if (e.attributes.size() != 2) return refuse(kDeclarationAttributes);
        for (const xml::Attribute& a : e.attributes)
            if (!a.namespace_.empty()) return refuse(kDeclarationAttributes);
        QM_TRY(std::string_view type, e.required("ContentType"));
        // `known_content` leaves out the plain custom XML type and the theme manager type, so they
        // are admitted separately, the latter only with `theme` set. Where each type may be used
        // is decided later in `types`, when part names are known.
        if (!(type == kCustomXmlType || known_content(type) || (theme && type == kThemeManagerType)))
            return refuse(kActiveType);
        // `try_emplace` keeps the first entry and reports the second. "PNG" and "png" count as
        // duplicates because both were lowered. A default and an override cannot clash, as they go
        // to separate maps.
        if (!target->try_emplace(std::move(key), std::string(type)).second)
            return err(damaged(kDuplicateDeclaration));
        return {};
    }
};

}  // namespace

// Compares the whole string with case, so a type with parameters or other capitals is not found.
std::optional<Root> root_type(std::string_view content_type) {
    for (const RootRow& row : kRoots)
        if (row.content_type == content_type) return row.root;
    return std::nullopt;
}

bool known_content(std::string_view content_type) {
    return root_type(content_type).has_value() || content_type == kCustomXmlPropertiesType ||
           image_content(content_type);
}

// Reads the declarations first, then gives each part its type and checks that the type suits the
// name. Trash items and the content types part get no entry in the result.
Result<PartTypes> types(const package::Package& package, const Inventory& inventory, bool theme) {
    ContentTypesHandler handler{inventory, theme, {}, {}};
    QM_TRY_VOID(package.xml(kContentTypesPart, kMaxDeclarations, handler));
    PartTypes part_types;
    std::string extension;
    for (const std::string& name : inventory) {
        if (name == kContentTypesPart) continue;
        std::optional<std::string_view> type;
        // An override wins over the default for the extension.
        if (auto o = handler.overrides.find(name); o != handler.overrides.end()) {
            type = o->second;
        } else if (std::size_t dot = name.rfind('.'); dot != std::string::npos) {
            // The last dot may lie in a folder name: "a.b/c" yields "b/c", which matches no
            // default because those keys hold no slash. "_rels/.rels" yields "rels".
            detail::lower_into(extension, std::string_view(name).substr(dot + 1));
            if (auto d = handler.defaults.find(extension); d != handler.defaults.end()) type = d->second;
        }
        // Trash items must have no type from either map, so a default for "dat" makes the package
        // fail. Untyped ones are left out of the result, which keeps them clear of the later
        // reachability check.
        if (trash_item(name)) {
            if (type) return err(damaged(kTypedTrash));
            continue;
        }
        if (!type) return err(damaged(kUntyped));
        const std::string_view t = *type;
        // A default can spread the custom XML type over every ".xml" part. It is accepted only
        // below "customXml/", so an ordinary part that falls through to such a default is refused.
        if (!(root_type(t) || image_content(t) || t == kCustomXmlPropertiesType)) {
            if (t == kCustomXmlType) {
                if (!custom_xml_name(name)) return refuse(kPartType);
            } else if (!(theme && t == kThemeManagerType)) {
                return refuse(kPartType);
            }
        }
        if (t == kCustomXmlPropertiesType && !custom_xml_name(name)) return refuse(kPartType);
        // Works in both directions: a ".rels" name needs the relationships type, and no other name
        // may have it.
        if (ends_with(name, ".rels") != (t == kRelationshipsType)) return refuse(kPartType);
        part_types.emplace(name, std::string(t));
    }
    return part_types;
}

}  // namespace quillmere::xlsx::native_input
