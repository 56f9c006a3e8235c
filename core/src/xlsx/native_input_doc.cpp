// The theme package and colour-scheme mapping a legacy Word (.doc) file
// carries in its table stream, screened with the package checks.
#include <algorithm>
#include <array>

#include "xlsx/native_input.h"
#include "xlsx/native_input_internal.h"

namespace quillmere::xlsx::native_input {

using namespace std::string_view_literals;
using detail::refuse;

namespace {

// 16 MiB, measured on the package as it arrives, before any of it is written out or unpacked.
constexpr std::uint64_t kThemePackageLimit = 16777216;
constexpr std::uint64_t kColorMapBytes = 4096;
constexpr std::uint64_t kManagerLimit = 4096;
constexpr std::string_view kThemeType = "application/vnd.openxmlformats-officedocument.theme+xml";

// A name's position here is also its slot in the seen array of EmptyRoot, so both must keep the
// same length.
constexpr std::array<std::string_view, 12> kMapNames = {"bg1",     "tx1",     "bg2",     "tx2",   "accent1", "accent2",
                                                        "accent3", "accent4", "accent5", "accent6", "hlink", "folHlink"};
// Values are tested for membership alone: nothing ties a value to the name at the same index, and
// two names may share one value.
constexpr std::array<std::string_view, 12> kMapValues = {"dk1",     "lt1",     "dk2",     "lt2",   "accent1", "accent2",
                                                         "accent3", "accent4", "accent5", "accent6", "hlink", "folHlink"};

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the tail.
bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Text, instructions and elements of a single empty root element.
struct EmptyRoot {
    // Callers fill these members by position, so their order matters. The views own nothing and
    // must refer to text that outlives the parse.
    std::string_view local;
    std::string_view wrong;
    std::string_view text;
    std::string_view instruction;
    // False demands a root without attributes; true demands the full set of colour-mapping
    // attributes.
    bool map = false;

    Result<void> operator()(const xml::Event& event, xml::Stack stack) {
        switch (event.kind) {
            case xml::Event::Text:
                // Whitespace between the tags is accepted, so an indented root still counts as
                // empty.
                if (!detail::blank(event.text)) return refuse(text);
                return {};
            case xml::Event::Instruction: return refuse(instruction);
            case xml::Event::End: return {};
            case xml::Event::Start: break;
        }
        // Only a Start event gets this far, the one kind for which the element is read.
        const xml::Element& e = *event.element;
        // A non-empty stack means an element is already open, so any child is refused whatever its
        // name.
        if (!stack.empty() || e.namespace_ != uri::kA || e.local != local) return refuse(wrong);
        if (!map) {
            if (!e.attributes.empty()) return refuse(wrong);
            return {};
        }
        // The exact count works together with the seen flags to prove that each name occurs once.
        // With bg1 twice and tx1 absent the count is still 12, but seen[1] stays false and the
        // check after the loop refuses it.
        if (e.attributes.size() != kMapNames.size()) return refuse(wrong);
        std::array<bool, 12> seen{};
        for (const xml::Attribute& a : e.attributes) {
            auto name = std::find(kMapNames.begin(), kMapNames.end(), a.local);
            if (!a.namespace_.empty() || name == kMapNames.end() ||
                std::find(kMapValues.begin(), kMapValues.end(), a.value) == kMapValues.end())
                return refuse(wrong);
            seen[static_cast<std::size_t>(name - kMapNames.begin())] = true;
        }
        if (!std::all_of(seen.begin(), seen.end(), [](bool b) { return b; })) return refuse(wrong);
        return {};
    }
};

Result<void> theme_package(std::string_view bytes, const control::WorkControl& control) {
    // Tested before the spill, so an oversized package never reaches a file.
    if (bytes.size() > kThemePackageLimit) return err(limit(kThemeLimit));
    QM_TRY(files::Fd file, detail::spill(bytes));
    QM_TRY(package::Package package, package::Package::from_file_controlled(std::move(file), control,
                                                                           package::NameRule::AsciiCaseInsensitive));
    package.require_exact_parts();
    QM_TRY(Inventory inventory, native_parts(package, false, control));
    QM_TRY(PartTypes part_types, types(package, inventory, true));
    // These point into part_types, which must stay alive and unchanged while they are used.
    const std::string* manager = nullptr;
    const std::string* theme = nullptr;
    std::size_t managers = 0, themes = 0, rels = 0;
    for (const auto& [part, type] : part_types) {
        if (type == kThemeManagerType) {
            ++managers;
            manager = &part;
        } else if (type == kThemeType) {
            ++themes;
            theme = &part;
        }
        if (part.size() >= 5 && ends_with(part, ".rels")) ++rels;
    }
    // Four parts in total leaves no room for extras: adding one image makes five and is refused.
    // Passing this test also guarantees that both pointers are set.
    if (part_types.size() != 4 || managers != 1 || themes != 1 || rels != 2) return refuse(kThemeShape);
    QM_TRY(Relations relations, relationships(package, part_types, *manager, true));
    auto root = relations.find(""sv);
    auto owned = relations.find(*manager);
    // Two owners with one relationship each: the root entry and the manager. A relationship owned
    // by the theme part would add a third owner and be refused.
    if (relations.size() != 2 || root == relations.end() || owned == relations.end() || root->second.ids.size() != 1 ||
        owned->second.ids.size() != 1)
        return refuse(kThemeOwners);
    EmptyRoot screen{"themeManager", kThemeManagerEmpty, kThemeManagerText, kThemeManagerInstruction, false};
    QM_TRY_VOID(package.xml(*manager, kManagerLimit, screen));
    // The sizes of all parts are summed, not just the theme's, and the total is handed to
    // inspect_xml. Saturation keeps a huge sum from wrapping round to a small one.
    std::uint64_t expanded = 0;
    for (const std::string& part : inventory) {
        QM_TRY(std::uint64_t size, package.part_size(part));
        expanded = detail::add_saturating(expanded, size);
    }
    return inspect_xml(package, *theme, kThemeType, relations, false, control, 0, expanded);
}

Result<void> color_map(std::string_view bytes, const control::WorkControl& control) {
    if (bytes.size() > kColorMapBytes) return err(limit(kColorMapLimit));
    EmptyRoot screen{"clrMap", kColorMapValue, kColorMapText, kColorMapInstruction, true};
    return xml::parse_controlled(bytes, screen, control);
}

// The stop tests at entry and exit around one screen.
template <class Screen>
Result<void> bracketed(Screen screen, std::string_view bytes, const control::WorkControl& control) {
    // A stop already requested is reported before the screen does any work.
    if (auto stop = control.check()) return err(stopped(*stop));
    Result<void> result = screen(bytes, control);
    // A stop that arrives during the screen takes precedence over its result, even over a refusal.
    if (auto stop = control.check()) return err(stopped(*stop));
    return result;
}

}  // namespace

Result<void> doc_theme(std::string_view package_bytes, const control::WorkControl& control) {
    return bracketed(theme_package, package_bytes, control);
}

Result<void> doc_color_map(std::string_view clr_map, const control::WorkControl& control) {
    return bracketed(color_map, clr_map, control);
}

}  // namespace quillmere::xlsx::native_input
