// Inline drawing packages: a Base64 package in a VML "gfxdata" attribute,
// decoded into an unnamed temporary file and put through the package checks
// of the file itself, two levels deep at most, its expanded bytes counted
// against the file's own budget.
#include <unistd.h>

#include "base/codec.h"
#include "base/files.h"
#include "base/scratch.h"
#include "xlsx/native_input.h"
#include "xlsx/native_input_internal.h"

namespace quillmere::xlsx::native_input {

using detail::refuse;

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
    // The size test comes first: with a text shorter than the tail the subtraction would wrap to a
    // huge offset and substr would throw.
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

Result<files::Fd> detail::spill(std::string_view bytes) {
    auto file = scratch::anonymous_file(scratch::temp_folder());
    if (!file.ok()) return err(Error::from(file.error()));
    if (auto written = files::write_all(file->get(), bytes); !written.ok()) return err(Error::from(written.error()));
    // Writing leaves the file offset at the end, so without this step a reader that goes by the
    // offset would find no bytes.
    if (::lseek(file->get(), 0, SEEK_SET) != 0) return err(Error::from(io::Error::last_os()));
    return std::move(file).value();
}

// Passes depth + 1 and the same `expanded` counter on to inspect_xml, so what is counted further
// down adds to one running total instead of starting again at zero.
Result<void> inspect_graphic_data(std::string_view value, const control::WorkControl& control, std::uint8_t depth,
                                  std::uint64_t& expanded) {
    QM_TRY_VOID(detail::io_stop(control));
    // Both limits are tested before decoding, so an oversized value costs neither the decoded copy
    // nor a temporary file.
    if (depth >= kMaxInlineDepth || value.size() > kMaxInlineEncoded) return err(limit(kInlineLimit));
    auto decoded = codec::base64_decode(value);
    if (!decoded.ok()) return err(damaged(decoded.error()));
    QM_TRY(files::Fd file, detail::spill(*decoded));
    QM_TRY(package::Package package, package::Package::from_file_controlled(std::move(file), control,
                                                                           package::NameRule::AsciiCaseInsensitive));
    package.require_exact_parts();
    QM_TRY(Inventory inventory, native_parts(package, false, control));
    if (inventory.size() > kMaxInlineParts) return err(limit(kInlineParts));
    for (const std::string& part : inventory) {
        QM_TRY(std::uint64_t size, package.part_size(part));
        // The sum stops at UINT64_MAX instead of wrapping: 10 plus a declared size of UINT64_MAX
        // would otherwise wrap to 9 and pass the next test.
        expanded = detail::add_saturating(expanded, size);
        if (expanded > kMaxExpanded) return err(limit(kInlineExpanded));
    }
    QM_TRY(PartTypes part_types, types(package, inventory, false));
    std::size_t downrev = 0, persistence = 0;
    for (const auto& [part, type] : part_types) {
        // Each comparison adds 0 or 1, so the two sums count the parts of either type.
        downrev += type == kDownRevContentType;
        persistence += type == kPersistenceContentType;
    }
    auto root = part_types.find("_rels/.rels");
    // With exactly two parts, one the root relationships and one of the downrev type, nothing else
    // can be present. Such a package has no persistence part, so the rule below exempts it.
    const bool standalone = part_types.size() == 2 && root != part_types.end() && root->second == kRelationshipsType &&
                            downrev == 1;
    if (!standalone && persistence != 1) return refuse(kPersistence);
    for (const auto& [part, type] : part_types) {
        // A list of what may appear: one part of another type refuses the whole package before the
        // loops below open a part.
        if (type != kRelationshipsType && type != kDownRevContentType && type != kPersistenceContentType &&
            !image_content(type))
            return refuse(kPersistence);
    }
    QM_TRY(Relations relations, relationships(package, part_types, std::nullopt, false));
    if (standalone) {
        auto own = relations.find("");
        // Exactly one relationship id is accepted; a missing entry, none or two refuse the
        // package.
        if (own == relations.end() || own->second.ids.size() != 1) return refuse(kDownrevRelationship);
        for (const auto& [part, type] : part_types) {
            if (ends_with(part, ".rels")) continue;
            QM_TRY_VOID(inspect_downrev_metadata(package, part));
        }
        return {};
    }
    for (const auto& [part, type] : part_types) {
        if (ends_with(part, ".rels")) continue;
        if (root_type(type)) {
            QM_TRY_VOID(inspect_xml(package, part, type, relations, false, control,
                                    static_cast<std::uint8_t>(depth + 1), expanded));
        } else {
            QM_TRY_VOID(inspect_image(package, part, type, false, control));
        }
    }
    return {};
}

}  // namespace quillmere::xlsx::native_input
