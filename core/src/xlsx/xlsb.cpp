// The XLSB package: part names, content types, relationships, and the walk
// over the workbook's parts under one allowance.
#include "xlsx/xlsb.h"

#include <unordered_set>

#include "base/files.h"
#include "base/unicode.h"

namespace quillmere::xlsx::xlsb {

namespace {

constexpr std::string_view kRelationshipsNamespace = "http://schemas.openxmlformats.org/package/2006/relationships";

// Serves the loops and steps of `read` that run outside the record cursor, which does its own test
// before each record.
Result<void> poll(const control::WorkControl& work) {
    if (auto stop = work.check()) return err(stopped_work(*stop));
    return {};
}

// The targets of the relationships of `kind`: none, one, or the ambiguity error.
Result<std::optional<std::string>> single_target(const Relationships& rels, std::string_view kind) {
    std::optional<std::string> found;
    for (const auto& [id, rel] : rels) {
        // Relationships of other kinds are skipped. A second match is an error even when both name
        // the same target, so the result cannot depend on map order.
        if (!relationship_kind(rel.type, kind)) continue;
        if (found) return err(damaged(kAmbiguousSupportingPart));
        found = rel.target;
    }
    return found;
}

}  // namespace

// Both lookups compare bytes exactly, so case matters. The returned view points into this object's
// maps, so the ContentTypes must outlive it and stay unchanged while the view is in use.
std::optional<std::string_view> ContentTypes::get(std::string_view part) const {
    if (auto it = overrides.find(part); it != overrides.end()) return std::string_view(it->second);
    const std::size_t dot = part.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    if (auto it = defaults.find(part.substr(dot + 1)); it != defaults.end()) return std::string_view(it->second);
    return std::nullopt;
}

bool part_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxPartName || name.front() == '/') return false;
    if (name.find_first_of("#%:?\\") != std::string_view::npos || unicode::has_control(name)) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = name.find('/', start);
        // The last segment has no slash after it and takes the rest of the name. "xl//a" fails on
        // its empty middle segment, and "xl/" fails on its empty last one.
        const std::string_view segment = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

Result<ContentTypes> types(const package::Package& package) {
    ContentTypes out;
    // The stack holds the open ancestors: it is empty at the root element and has one entry at a
    // direct child. Anything deeper is refused by the size test below.
    auto handler = [&](const xml::Event& event, xml::Stack stack) -> Result<void> {
        if (event.kind != xml::Event::Start) return {};
        const xml::Element& e = *event.element;
        if (stack.empty()) {
            if (e.namespace_ != kContentTypesNamespace || e.local != "Types") return err(damaged(kInvalidContentTypes));
            return {};
        }
        const bool is_default = e.local == "Default";
        if (stack.size() > 1 || e.namespace_ != kContentTypesNamespace || (!is_default && e.local != "Override"))
            return err(unsupported(std::string(kUnsupportedContentTypes)));
        // Defaults and overrides share one limit. The test runs before the insert, so the 512th
        // entry is still taken and the 513th fails.
        if (out.defaults.size() + out.overrides.size() >= kMaxContentTypes) return err(limit(kContentTypeLimit));
        QM_TRY(std::string_view type, e.required("ContentType"));
        if (is_default) {
            QM_TRY(std::string_view extension, e.required("Extension"));
            if (!out.defaults.emplace(std::string(extension), std::string(type)).second)
                return err(damaged(kDuplicateContentType));
            return {};
        }
        QM_TRY(std::string_view name, e.required("PartName"));
        // An override is written with a leading "/" but stored without it: "/xl/workbook.bin"
        // becomes "xl/workbook.bin". That is the form relationship targets have when `get` looks
        // them up.
        if (name.empty() || name.front() != '/' || !part_name(name.substr(1))) return err(damaged(kInvalidOverride));
        if (!out.overrides.emplace(std::string(name.substr(1)), std::string(type)).second)
            return err(damaged(kDuplicateContentType));
        return {};
    };
    QM_TRY_VOID(package.xml(kContentTypesPart, kMaxXmlPart, handler));
    return out;
}

std::string relationship_path(std::string_view source) { return relationships_part(source); }

Result<Relationships> relationships(const package::Package& package, std::string_view source) {
    Relationships out;
    auto handler = [&](const xml::Event& event, xml::Stack stack) -> Result<void> {
        if (event.kind != xml::Event::Start) return {};
        const xml::Element& e = *event.element;
        if (stack.empty()) {
            if (e.namespace_ != kRelationshipsNamespace || e.local != "Relationships")
                return err(damaged(kInvalidRelationshipsRoot));
            return {};
        }
        if (stack.size() > 1 || e.namespace_ != kRelationshipsNamespace || e.local != "Relationship")
            return err(unsupported(std::string(kUnsupportedRelationship)));
        if (out.size() >= kMaxRelationships) return err(limit(kRelationshipLimit));
        // A missing TargetMode counts as internal. The test comes before `resolve`, so an external
        // target is refused as such and is not treated as a part name.
        if (auto mode = e.attr("TargetMode"); mode && *mode != "Internal")
            return err(unsupported(std::string(kExternalRelationship)));
        QM_TRY(std::string_view id, e.required("Id"));
        if (id.empty() || id.size() > kMaxRelationshipId) return err(damaged(kInvalidRelationshipId));
        QM_TRY(std::string_view target, e.required("Target"));
        // The target is resolved against the source part here, so callers can use it directly as a
        // package name and as a content-type key.
        QM_TRY(std::string resolved, resolve(source, target));
        QM_TRY(std::string_view type, e.required("Type"));
        if (!out.emplace(std::string(id), Relationship{std::move(resolved), std::string(type)}).second)
            return err(damaged(kDuplicateRelationshipId));
        return {};
    };
    QM_TRY_VOID(package.xml(relationship_path(source), kMaxXmlPart, handler));
    return out;
}

Result<std::string> part(const package::Package& package, std::string_view name, Allowance& allowance) {
    QM_TRY(std::uint64_t size, package.part_size(name));
    if (size > kMaxPartSize) return err(limit(fmt::format("{}{}", kPartSizeLimit, name)));
    // The size is charged before the bytes are read, so a part over the remaining allowance is not
    // loaded. Two parts of 16 MiB use up the whole 32 MiB, and any further non-empty part then
    // fails.
    QM_TRY_VOID(charge(allowance.expanded_bytes, size, kExpandedLimit));
    return package.bytes(name, kMaxPartSize);
}

Result<XlsxMetrics> read(const std::filesystem::path& path, const control::WorkControl& work) {
    QM_TRY_VOID(poll(work));
    // The size is the one of the descriptor the package then reads.
    auto opened = files::open_regular(path);
    if (!opened.ok()) return err(Error::from(opened.error()));
    if (opened->st.st_size < 0 || static_cast<std::uint64_t>(opened->st.st_size) > kMaxFileSize)
        return err(limit(kFileSizeLimit));
    // The descriptor moves into the package here, so `opened` no longer owns a file after this
    // call.
    QM_TRY(package::Package package,
           package::Package::from_file_controlled(std::move(opened->fd), work, package::NameRule::AsciiCaseInsensitive,
                                                  package::kEncryptedXlsb));

    std::unordered_set<std::string> upper;
    for (std::string_view entry : package.names()) {
        QM_TRY_VOID(poll(work));
        if (upper.size() == kMaxEntries) return err(limit(kEntryLimit));
        // Names are compared in upper case because the package matches them without regard to
        // ASCII case. "xl/A.bin" beside "xl/a.bin" would leave a lookup ambiguous, so the pair is
        // refused.
        if (!part_name(entry) || !upper.insert(unicode::full_upper(entry)).second) return err(damaged(kAmbiguousNames));
    }

    QM_TRY(ContentTypes content_types, types(package));
    QM_TRY(Relationships root, relationships(package, ""));
    std::optional<std::string> workbook_part;
    std::size_t office_documents = 0;
    for (const auto& [id, rel] : root) {
        if (!relationship_kind(rel.type, "officeDocument")) continue;
        ++office_documents;
        // A later match overwrites an earlier one, which does no harm: the count test below lets
        // exactly one through and also guarantees that `workbook_part` is set before it is
        // dereferenced.
        workbook_part = rel.target;
    }
    if (office_documents != 1) return err(damaged(kInvalidWorkbookRelationship));
    // `get` gives an empty optional for an undeclared part, which compares unequal, so a missing
    // content type fails like a wrong one.
    if (content_types.get(*workbook_part) != kWorkbookType) return err(damaged(kInvalidWorkbookType));
    QM_TRY(Relationships workbook_rels, relationships(package, *workbook_part));

    Allowance allowance;
    std::vector<Sheet> entries;
    {
        // The inner scope frees the part's buffer as soon as it is decoded. Record bodies are
        // views into it, so whatever outlives the scope must own its data, as the strings in
        // `Sheet` do.
        QM_TRY(std::string bytes, part(package, *workbook_part, allowance));
        QM_TRY(entries, workbook(bytes, allowance, work));
    }

    // Styles must be read before the shared strings, which take the font count, and both before
    // the worksheets, which take the two results.
    QM_TRY(std::optional<std::string> styles_part, single_target(workbook_rels, "styles"));
    if (!styles_part) return err(damaged(kMissingStyles));
    if (content_types.get(*styles_part) != kStylesType) return err(damaged(kInvalidStylesType));
    StyleSummary style_summary;
    {
        QM_TRY(std::string bytes, part(package, *styles_part, allowance));
        QM_TRY(style_summary, styles(bytes, allowance, work));
    }

    QM_TRY(std::optional<std::string> strings_part, single_target(workbook_rels, "sharedStrings"));
    // Without a shared-strings part this stays empty with a total of 0, so the final comparison
    // then demands that no cell refers to a shared string.
    Strings shared;
    if (strings_part) {
        if (content_types.get(*strings_part) != kSharedStringsType) return err(damaged(kInvalidSharedStringsType));
        QM_TRY(std::string bytes, part(package, *strings_part, allowance));
        QM_TRY(shared, strings(bytes, style_summary.fonts, allowance, work));
    }

    XlsxMetrics metrics;
    metrics.format = std::string(kFormat);
    metrics.parser_version = std::string(kParserVersion);
    // One counter runs across all worksheets, since the declared total belongs to the workbook and
    // not to a single sheet.
    std::uint64_t shared_references = 0;
    std::unordered_set<std::string> used;
    for (const Sheet& entry : entries) {
        QM_TRY_VOID(poll(work));
        auto rel = workbook_rels.find(entry.relationship);
        if (rel == workbook_rels.end()) return err(damaged(kMissingWorksheetRelationship));
        if (!relationship_kind(rel->second.type, "worksheet")) return err(unsupported(std::string(kOtherSheetKinds)));
        const std::string& target = rel->second.target;
        // `used` catches two sheet entries that lead to the same part, which would otherwise be
        // counted twice.
        if (content_types.get(target) != kWorksheetType || !used.insert(target).second)
            return err(damaged(kInvalidWorksheetPart));
        SheetMetrics measured;
        {
            QM_TRY(std::string bytes, part(package, target, allowance));
            QM_TRY(measured, sheet(bytes, entry, style_summary, shared, shared_references, allowance, work));
        }
        if (package.contains(relationship_path(target))) {
            // An error in the sheet's own relationships costs the page geometry, not the workbook.
            // An empty list passes, as `all_of` is true for no items. A reason already set by
            // `sheet` stays.
            auto own = relationships(package, target);
            const bool index_only =
                own.ok() && std::all_of(own->begin(), own->end(),
                                        [](const auto& item) { return item.second.type == kIndexRelationship; });
            if (!index_only) reject_layout(measured.layout.geometry_reason, kWorksheetRelationships);
            // A stop during the read above would look like any other failed result and leave a
            // mere geometry reason, so the work control is tested again here.
            QM_TRY_VOID(poll(work));
        }
        metrics.worksheet_count += 1;
        metrics.populated_cells += measured.populated_cells;
        metrics.populated_rows += measured.populated_rows;
        metrics.formula_cells += measured.formula_cells;
        metrics.hidden_populated_cells += measured.hidden_populated_cells;
        metrics.sheets.push_back(std::move(measured));
    }
    // This can be judged after the last sheet at the earliest: with a declared total of 5, sheets
    // holding 3 and 2 references pass, while 3 and 1 fail the file.
    if (shared_references != shared.total) return err(damaged(kReferenceMismatch));
    QM_TRY_VOID(poll(work));
    return metrics;
}

}  // namespace quillmere::xlsx::xlsb
