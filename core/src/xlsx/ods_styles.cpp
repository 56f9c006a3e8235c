// The style tables of the ODS reader: collection from "styles.xml" and the
// automatic styles of "content.xml", and resolution through parent chains
// and family defaults.
#include <algorithm>
#include <vector>

#include "office.h"
#include "xlsx/ods.h"

namespace quillmere::xlsx::ods {

using office::kOdfFo;
using office::kOdfOffice;
using office::kOdfStyle;
using office::kOdfTable;
using xml::Element;
using xml::Event;
using xml::Stack;

// Names the four families the reader keeps. For any other, such as "paragraph", the empty result
// makes `collect` skip the style.
std::optional<Family> family(std::string_view text) {
    if (text == "table") return Family::Table;
    if (text == "table-row") return Family::Row;
    if (text == "table-column") return Family::Column;
    if (text == "table-cell") return Family::Cell;
    return std::nullopt;
}

// Joins the reasons with "; " in the set's sorted order, so the text does not depend on the order
// in which they were found.
std::optional<std::string> Props::error() const {
    if (reasons.empty()) return std::nullopt;
    std::string joined;
    for (const std::string& reason : reasons) {
        if (!joined.empty()) joined += "; ";
        joined += reason;
    }
    return joined;
}

// Remembered resolutions: the result, or the failure with, for a Damaged
// one, its folded properties.
struct Styles::Remembered {
    // An unset error means `props` is a full resolution. With an error set, `resolved` fails with
    // it, while `folded` still hands out `props` if the error is Damaged.
    std::optional<Error> error;
    Props props;
};

struct Styles::Memo {
    using Entry = Remembered;
    // One map per family, indexed by the enum's value. The transparent comparison lets a
    // `string_view` be looked up without building a string.
    std::array<std::map<std::string, Entry, std::less<>>, kFamilies> named;
    std::array<std::optional<Entry>, kFamilies> unnamed;
    // The resolution of any undeclared name.
    const Entry missing = [] {
        Entry e{damaged(kStyleMissing), Props{}};
        e.props.reasons.emplace(kStyleMissing);
        return e;
    }();

    // Destroys the remembered entries, so pointers obtained earlier from `resolved` or `folded`
    // dangle from here on. `missing` depends on no definition and stays.
    void clear() {
        for (auto& m : named) m.clear();
        for (auto& u : unnamed) u.reset();
    }
};

Styles::Styles() : memo_(std::make_unique<Memo>()) {}
// The destructor and the moves are defined here because `unique_ptr` needs the complete `Memo` to
// destroy it. A move hands over the memo itself, so pointers into it stay good, but the moved-from
// object has none and must not collect or look up styles.
Styles::~Styles() = default;
Styles::Styles(Styles&&) noexcept = default;
Styles& Styles::operator=(Styles&&) noexcept = default;

const Definition* Styles::definition(Family f, std::string_view name) const {
    const auto& map = named_[static_cast<std::size_t>(f)];
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

const Props* Styles::default_style(Family f) const {
    const auto& d = defaults_[static_cast<std::size_t>(f)];
    return d ? &*d : nullptr;
}

// Takes each start event with the stack of its ancestors. At depth 2 the started element is a
// style itself and is declared; at depth 3 it is a child of the style in `stack[2]`, and its
// properties go to the declaration made earlier. Styles must therefore arrive before their
// children, as they do in document order.
Result<void> Styles::collect(const Event& event, Stack stack) {
    if (event.kind != Event::Start || (stack.size() != 2 && stack.size() != 3)) return {};
    if (!office::is(stack[1], kOdfOffice, "styles") && !office::is(stack[1], kOdfOffice, "automatic-styles")) return {};
    const Element& started = *event.element;
    const bool own = stack.size() == 2;
    const Element& style = own ? started : stack[2];
    const bool named = is(style, "style");
    if (!named && !is(style, "default-style")) return {};
    auto family_text = attr(style, kOdfStyle, "family");
    if (!family_text) return err(damaged(kFamilyMissing));
    auto kept = family(*family_text);
    if (!kept) return {};
    const auto index = static_cast<std::size_t>(*kept);
    // Any declaration or property can alter resolutions already remembered, including those of
    // styles that inherit from this one, so the whole memo is dropped before the change.
    memo_->clear();
    ++changes_;
    if (named) {
        auto name_text = attr(style, kOdfStyle, "name");
        if (!name_text) return err(damaged(kStyleNameMissing));
        QM_TRY(std::string key, name(*name_text));
        auto& map = named_[index];
        if (own) {
            if (named_count_ >= kMaxNamedStyles) return err(limit(kStyleLimit));
            std::optional<std::string> parent;
            if (auto p = attr(started, kOdfStyle, "parent-style-name")) {
                QM_TRY(std::string parent_name, name(*p));
                parent = std::move(parent_name);
            }
            // `try_emplace` leaves an existing definition untouched, so a second style of the same
            // family and name is reported and not merged. The parent is kept by name only and
            // looked up in `walk`, which lets a style precede its parent.
            if (!map.try_emplace(std::move(key), Definition{Props{}, std::move(parent)}).second) {
                return err(damaged(kDuplicateStyle));
            }
            ++named_count_;
            return {};
        }
        auto it = map.find(key);
        if (it == map.end()) return err(damaged(kDefinitionMissing));
        return properties(it->second.props, started);
    }
    auto& slot = defaults_[index];
    if (own) {
        if (slot) return err(damaged(kDuplicateDefault));
        // An engaged but empty slot records that the default was declared, which is what the
        // duplicate test and the child elements rely on.
        slot.emplace();
        return {};
    }
    if (!slot) return err(damaged(kDefaultMissing));
    return properties(*slot, started);
}

namespace {

// A present length sets `into`; one that does not read adds its reason.
void read_length(std::optional<std::string_view> text, std::optional<std::uint64_t>& into,
                 std::set<std::string, std::less<>>& reasons) {
    if (!text) return;
    auto value = length(*text);
    if (value) {
        // A failed read leaves `into` as it was, so an earlier or inherited length may still apply
        // while the reason marks the style.
        into = *value;
    } else {
        reasons.insert(std::move(value).error());
    }
}

}  // namespace

// Copies one child element of a style into `props`. Values that are understood but cannot be used
// for geometry become reasons, whereas a malformed boolean fails the call. Elements not named here
// change nothing.
Result<void> Styles::properties(Props& props, const Element& e) {
    if (is(e, "table-column-properties")) {
        read_length(attr(e, kOdfStyle, "column-width"), props.width, props.reasons);
        bool optimal = false;
        if (auto o = attr(e, kOdfStyle, "use-optimal-column-width")) {
            QM_TRY(optimal, boolean(*o));
        }
        // A relative width matters only when no absolute width was read; a request for the optimal
        // width is a reason even beside one.
        if (optimal || (attr(e, kOdfStyle, "rel-column-width") && !props.width)) {
            props.reasons.emplace(kRelativeWidths);
        }
    } else if (is(e, "table-row-properties")) {
        read_length(attr(e, kOdfStyle, "row-height"), props.height, props.reasons);
        // Clearing first lets a repeated properties element replace the earlier setting, even when
        // it no longer has the attribute. The wrap and display settings below are handled the same
        // way.
        props.optimal_height.reset();
        if (auto o = attr(e, kOdfStyle, "use-optimal-row-height")) {
            QM_TRY(bool optimal, boolean(*o));
            props.optimal_height = optimal;
        }
        // A minimum says nothing final about the height, but it is harmless when an exact height
        // is present.
        if (!props.height && attr(e, kOdfStyle, "min-row-height")) props.reasons.emplace(kMinimumHeights);
    } else if (is(e, "table-cell-properties")) {
        props.wrap.reset();
        if (auto wrap = attr(e, kOdfFo, "wrap-option")) {
            if (*wrap == "wrap") {
                props.wrap = true;
            } else if (*wrap == "no-wrap") {
                props.wrap = false;
            } else {
                props.reasons.emplace(kUnknownWrapping);
            }
        }
        auto angle = attr(e, kOdfStyle, "rotation-angle");
        auto mode = attr(e, kOdfStyle, "writing-mode");
        // Missing attributes, an angle of "0" and the modes "page" and "lr-tb" count as ordinary
        // horizontal text.
        if ((angle && *angle != "0") || (mode && *mode != "page" && *mode != "lr-tb")) {
            props.reasons.emplace(kRotatedCells);
        }
    } else if (is(e, "table-properties")) {
        props.display.reset();
        if (auto display = attr(e, kOdfTable, "display")) {
            QM_TRY(bool shown, boolean(*display));
            props.display = shown;
        }
    } else if (is(e, "map")) {
        props.reasons.emplace(kConditionalStyles);
    }
    return {};
}

namespace {

// Fills what `into` leaves unset from `from` (the nearer style wins) and
// adds `from`'s reasons.
void merge(Props& into, const Props& from) {
    // Each property is inherited separately: a style with only a width still takes its wrap
    // setting from a parent. Reasons add up regardless, even when the nearer style overrides the
    // property concerned.
    if (!into.width) into.width = from.width;
    if (!into.height) into.height = from.height;
    if (!into.optimal_height) into.optimal_height = from.optimal_height;
    if (!into.wrap) into.wrap = from.wrap;
    if (!into.display) into.display = from.display;
    into.reasons.insert(from.reasons.begin(), from.reasons.end());
}

}  // namespace

// Merges from the named style up through its parents and takes the family default last, so the
// default only fills what the whole chain leaves open. Without a name, the default alone is the
// result. On failure the properties merged so far are dropped.
Result<Props> Styles::walk(Family f, std::optional<std::string_view> start, const control::WorkControl& work) const {
    const auto index = static_cast<std::size_t>(f);
    Props result;
    if (start) {
        std::vector<std::string_view> visited;
        std::string_view current = *start;
        for (;;) {
            QM_TRY_VOID(check(work));
            // The search comes before the push, so a chain A, B, A is reported as cyclic on its
            // third step. The limit below keeps the list short enough for a linear search.
            if (std::find(visited.begin(), visited.end(), current) != visited.end()) return err(damaged(kCyclicStyle));
            visited.push_back(current);
            if (visited.size() > kMaxInheritance) return err(limit(kInheritanceLimit));
            auto it = named_[index].find(current);
            if (it == named_[index].end()) return err(damaged(kStyleMissing));
            merge(result, it->second.props);
            if (!it->second.parent) break;
            current = *it->second.parent;
        }
    }
    if (defaults_[index]) merge(result, *defaults_[index]);
    return result;
}

// The remembered resolution of (family, name). Only declared names are
// remembered (at most 2,048 of them); an undeclared one resolves to the
// same missing-style failure every time, so names a document merely
// mentions never grow the memo.
Result<const Styles::Remembered*> Styles::entry(Family f, std::optional<std::string_view> name,
                                                 const control::WorkControl& work) const {
    const auto index = static_cast<std::size_t>(f);
    if (!name) {
        auto& slot = memo_->unnamed[index];
        if (!slot) {
            auto props = walk(f, std::nullopt, work);  // cannot fail without a name
            slot.emplace(Memo::Entry{std::nullopt, props ? std::move(props).value() : Props{}});
        }
        return &*slot;
    }
    if (definition(f, *name) == nullptr) {
        // Answers that need no walk still test for a stop, so a long series of repeated lookups
        // can be interrupted.
        QM_TRY_VOID(check(work));
        return &memo_->missing;
    }
    auto& map = memo_->named[index];
    auto it = map.find(*name);
    if (it != map.end()) {
        QM_TRY_VOID(check(work));
        return &it->second;
    }
    auto props = walk(f, name, work);
    Memo::Entry entry;
    if (props) {
        entry.props = std::move(props).value();
    } else {
        Error failure = std::move(props).error();
        // A stop concerns this run of work and not the style, so it is passed on without being
        // remembered. Other failures are kept and come back on later lookups without another walk.
        if (stop_error(failure)) return err(std::move(failure));
        // Only a Damaged failure leaves its message among the reasons; this is what `folded`
        // returns in place of the error.
        if (failure.status == scan::Status::Damaged) entry.props.reasons.insert(failure.message);
        entry.error = std::move(failure);
    }
    // Adding to a `std::map` does not move its other entries, so pointers given out before remain
    // valid until the memo is cleared.
    return &map.emplace(std::string(*name), std::move(entry)).first->second;
}

Result<const Props*> Styles::resolved(Family f, std::optional<std::string_view> name,
                                      const control::WorkControl& work) const {
    QM_TRY(const Remembered* found, entry(f, name, work));
    if (found->error) return err(*found->error);
    return &found->props;
}

// Gives properties even for a damaged style: they hold no values, just the failure as a reason, so
// the caller falls back to its defaults and knows why. Errors of any other status are still
// returned.
Result<const Props*> Styles::folded(Family f, std::optional<std::string_view> name,
                                    const control::WorkControl& work) const {
    QM_TRY(const Remembered* found, entry(f, name, work));
    if (found->error && found->error->status != scan::Status::Damaged) return err(*found->error);
    return &found->props;
}

// Returns a copy, which outlives later calls to `collect`, unlike the pointer from `resolved`.
Result<Props> Styles::resolve(Family f, std::optional<std::string_view> name, const control::WorkControl& work) const {
    QM_TRY(const Props* props, resolved(f, name, work));
    return *props;
}

Result<Props> Styles::geometry(std::optional<std::string_view> name, const control::WorkControl& work) const {
    QM_TRY(const Props* props, folded(Family::Cell, name, work));
    return *props;
}

}  // namespace quillmere::xlsx::ods
