// The gate entry: the route by extension, the package checks in their fixed
// order, and the stop tests at entry and exit.
#include "xlsx/native_input.h"

#include "doc_native.h"
#include "xlsx/native_input_internal.h"

namespace quillmere::xlsx::native_input {

using namespace std::string_view_literals;

using detail::refuse;

namespace {

// The size test comes first because the subtraction would wrap for a text shorter than its tail.
bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The extension of the file name, ASCII letters lowered: the text after its
// last "."; none without a "." or when the only "." begins the name.
std::string extension_of(const std::filesystem::path& path) {
    // "Report.v2.DOCX" gives "docx"; ".docx" gives an empty text, and so does "report.", where
    // nothing follows the dot.
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string extension;
    detail::lower_into(extension, std::string_view(name).substr(dot + 1));
    return extension;
}

// Each step works on what the one before it returned: the inventory is typed, the types yield the
// main part, and the main part anchors the relationships. The screens of single parts come last
// because they rely on all of these.
Result<void> check_package(const std::filesystem::path& path, bool spreadsheet, const control::WorkControl& control) {
    QM_TRY(package::Package package,
           package::Package::open_controlled(path, control, package::NameRule::AsciiCaseInsensitive));
    package.require_exact_parts();
    QM_TRY(Inventory inventory, native_parts(package, spreadsheet, control));
    QM_TRY(PartTypes part_types, types(package, inventory, false));
    QM_TRY(std::string main_part, eligible(part_types, spreadsheet));
    QM_TRY(Relations relations, relationships(package, part_types, main_part, false));
    // Summed over the whole inventory before any part is screened, so inline packages are counted
    // on top of the full package size. Saturating addition keeps a huge sum at the top instead of
    // wrapping to a small one.
    std::uint64_t expanded = 0;
    for (const std::string& part : inventory) {
        QM_TRY(std::uint64_t size, package.part_size(part));
        expanded = detail::add_saturating(expanded, size);
    }
    std::set<std::string, std::less<>> identities;
    for (const auto& [part, type] : part_types) {
        QM_TRY_VOID(detail::io_stop(control));
        // Relationship parts were already read by relationships above.
        if (ends_with(part, ".rels")) continue;
        if (type == kCustomXmlPropertiesType || type == kCustomXmlType) {
            QM_TRY(std::optional<std::string> identity, inspect_metadata(package, part, type == kCustomXmlPropertiesType));
            // The set spans the whole package, so two properties parts with the same identity are
            // refused wherever they stand.
            if (identity && !identities.insert(std::move(*identity)).second) return refuse(kDuplicateIdentity);
        } else if (comment_metadata(type)) {
            if (spreadsheet) return refuse(kCommentsWordOnly);
            QM_TRY_VOID(inspect_comment_metadata(package, part, type));
        } else if (root_type(type)) {
            // Depth 0 marks the outer package. The total is passed by reference, so bytes added by
            // one part's inline packages still count when the next part is screened.
            QM_TRY_VOID(inspect_xml(package, part, type, relations, spreadsheet, control, 0, expanded));
        } else {
            // Whatever matched no branch above is screened as an image.
            QM_TRY_VOID(inspect_image(package, part, type, spreadsheet, control));
        }
    }
    return {};
}

}  // namespace

Result<std::string> eligible(const PartTypes& part_types, bool spreadsheet) {
    std::size_t items = 0, properties = 0;
    for (const auto& [part, type] : part_types) {
        items += type == kCustomXmlType;
        properties += type == kCustomXmlPropertiesType;
    }
    // 32 items with 32 properties pass; 33 with 33, or 2 with 1, are refused. Only the counts are
    // compared here, not which item belongs to which properties part.
    if (items > kMaxMetadataPairs || items != properties) return refuse(kMetadataPairs);
    if (spreadsheet && (items > 0 || properties > 0)) return refuse(kBibliographyWordOnly);
    const std::string_view wanted = spreadsheet ? kSheetMainType : kWordMainType;
    const std::string* main = nullptr;
    std::size_t candidates = 0;
    for (const auto& [part, type] : part_types) {
        if (!ends_with(type, "document.main+xml") && !ends_with(type, "sheet.main+xml")) continue;
        // Main parts of both kinds are counted, not just the wanted one: a Word main beside a
        // sheet main makes 2 and fails, and a lone main of the other kind leaves the pointer null
        // and fails too.
        ++candidates;
        if (type == wanted) main = &part;
    }
    if (candidates != 1 || main == nullptr) return err(damaged(kMainType));
    return *main;
}

Result<void> check(const std::filesystem::path& path, bool spreadsheet, const control::WorkControl& control) {
    if (auto stop = control.check()) return err(stopped(*stop));
    const std::string extension = extension_of(path);
    Result<void> result;
    if (!spreadsheet && extension == "doc"sv) {
        result = office::doc::native::check(path, control);
    } else if (extension != (spreadsheet ? "xlsx" : "docx")) {
        // Also reached by a name without an extension, by ".doc" on the spreadsheet route and by
        // "docx" or "xlsx" on the wrong route; the file is not opened here.
        result = refuse(kBinaryOffice);
    } else {
        result = check_package(path, spreadsheet, control);
    }
    if (auto stop = control.check()) return err(stopped(*stop));
    return result;
}

}  // namespace quillmere::xlsx::native_input
