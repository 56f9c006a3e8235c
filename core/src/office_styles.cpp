/*
 * Turns the styles part into a set of styles and defaults in one streaming pass, then answers for
 * each paragraph by walking the set. The reader gets one XML event at a time, keeps the style
 * being read apart and files it in the set at its end tag. Structural faults and constructs
 * without a model fail during the pass, while some properties only mark their style and fail once
 * a paragraph uses it. Resolving takes each property from the nearest style in the chain that sets
 * it and falls back to the document defaults. Its step counter lives in the set and adds up over
 * all calls, so one set serves one document.
 */
#include "office_styles.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "office_common.h"

namespace quillmere::office::office_styles {

namespace {

using xlsx::xml::Element;
using xlsx::xml::Event;
using xlsx::xml::Stack;

// The stack below the root, outermost first, equals `path`.
bool on_path(Stack stack, std::initializer_list<std::string_view> path) {
    // The extra one is the root at index 0, which is not compared: the path {"style", "pPr"} needs
    // a stack of exactly three elements, so deeper nesting does not match.
    if (stack.size() != path.size() + 1) return false;
    std::size_t i = 1;
    for (std::string_view name : path) {
        if (!word(stack[i++], name)) return false;
    }
    return true;
}

// An attribute read as a small decimal number; absent when it is absent or
// not such a number.
std::optional<std::uint16_t> small_number(const Element& element, std::string_view name) {
    auto text = word_attr(element, name);
    if (!text) return std::nullopt;
    auto value = decimal(*text, std::numeric_limits<std::uint16_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// One side of a spacing element: lines, then autospacing, then twips.
std::optional<std::uint32_t> side(const Element& element, std::string_view twips, std::string_view lines,
                                  std::string_view autospacing) {
    // Zero and absent differ: zero is a set value that hides the one of a parent style, absent
    // lets it through. Spacing given in lines has no twips value here, so beforeLines="50" with
    // before="200" gives 0.
    if (word_attr(element, lines)) return 0;
    if (auto a = word_attr(element, autospacing); a && (*a == "true" || *a == "on" || *a == "1")) return 0;
    if (auto t = word_attr(element, twips)) {
        auto value = decimal(*t, std::numeric_limits<std::uint32_t>::max());
        // Unreadable twips also count as a set value of 0, not as absent.
        return value ? static_cast<std::uint32_t>(*value) : 0;
    }
    return std::nullopt;
}

// Keeps the state of one pass over the part. Between the start and end tags of a style, open_
// holds its identity and content; the other handlers write into it and test it to tell style
// content from document defaults.
class StylesReader {
public:
    explicit StylesReader(const control::WorkControl& work) : work_(work) {}

    xlsx::Result<void> operator()(const Event& event, Stack stack) {
        QM_TRY_VOID(check(work_));
        // Instructions and the white space around the root are not events of the part.
        if (event.kind == Event::Instruction || (event.kind == Event::Text && stack.empty())) return {};
        if (++events_ > kEventLimit) return err(xlsx::limit(kEvents));
        if (event.kind == Event::End) {
            // At an end event the stack still holds the closing element, so size 2 means a style
            // directly below the root. At a start event it holds only the ancestors.
            if (stack.size() == 2 && word(stack[1], "style")) {
                if (!open_) return err(xlsx::damaged(kUnmatched));
                // The name cannot be in the map yet, since style() has refused duplicates; emplace
                // would otherwise drop the second style silently.
                if (!skipped_) set_.styles.emplace(std::move(open_->first), std::move(open_->second));
                open_.reset();
                skipped_ = false;
            }
            return {};
        }
        if (event.kind != Event::Start) return {};
        const Element& e = *event.element;
        if (stack.empty() && !word(e, "styles")) return err(xlsx::damaged(kRoot));
        return start(e, stack);
    }

    ParagraphStyles take() { return std::move(set_); }

private:
    xlsx::Result<void> start(const Element& e, Stack stack) {
        const std::size_t depth = stack.size();
        if (word(e, "vanish")) {
            // Run for its error alone: a val given in both Word namespaces fails as ambiguous
            // before enabled reads one of them.
            QM_TRY_VOID(checked_attr(e, "val"));
            QM_TRY(bool on, enabled(e));
            if (on) return err(unsupported(kHidden));
        } else if (word(e, "sectPr") || word(e, "cols")) {
            return err(unsupported(kSections));
        } else if (word(e, "docDefaults")) {
            if (depth != 1 || doc_defaults_) return err(xlsx::damaged(kDocDefaults));
            doc_defaults_ = true;
        } else if (word(e, "pPrDefault")) {
            if (depth != 2 || !word(stack[1], "docDefaults") || paragraph_defaults_) {
                return err(xlsx::damaged(kParagraphDefaults));
            }
            paragraph_defaults_ = true;
        } else if (word(e, "style")) {
            return style(e, depth);
        } else if (word(e, "basedOn")) {
            if (depth != 2 || !word(stack[1], "style")) return err(xlsx::damaged(kParentLocation));
            if (!open_) return err(xlsx::damaged(kParentOutside));
            if (open_->second.based_on) return err(xlsx::damaged(kDuplicateParent));
            QM_TRY(auto val, checked_attr(e, "val"));
            // The bytes are charged before identifier makes its copy, so the total bound is tested
            // ahead of the allocation.
            QM_TRY_VOID(charge(retained_, val ? val->size() : 0));
            QM_TRY(std::string parent, identifier(e, "val"));
            open_->second.based_on = std::move(parent);
        } else if (word(e, "pPr")) {
            // A pPr elsewhere, such as inside a conditional table part, is not counted, so the
            // duplicate tests cover only the two places that resolving draws on.
            if (depth == 2 && word(stack[1], "style")) {
                if (!open_) return err(xlsx::damaged(kPropertiesOutside));
                if (open_->second.properties) return err(xlsx::damaged(kDuplicateProperties));
                open_->second.properties = true;
            } else if (on_path(stack, {"docDefaults", "pPrDefault"})) {
                if (default_properties_) return err(xlsx::damaged(kDuplicateDefaultProperties));
                default_properties_ = true;
            }
        } else if (word(e, "pageBreakBefore")) {
            // The value is read before the place is judged, so an ambiguous val is reported as
            // damage even where the break itself is unsupported.
            QM_TRY(bool value, before(e));
            if (on_path(stack, {"docDefaults", "pPrDefault", "pPr"})) {
                if (set_.default_page_break) return err(xlsx::damaged(kDuplicateDefaultBreak));
                set_.default_page_break = value;
            } else if (on_path(stack, {"style", "pPr"})) {
                if (!open_) return err(xlsx::damaged(kBreakOutside));
                ParagraphStyle& s = open_->second;
                if (!s.paragraph) return err(unsupported(kNonParagraphBreak));
                if (s.page_break_before) return err(xlsx::damaged(kDuplicateStyleBreak));
                s.page_break_before = value;
            } else {
                // Even a break that is switched off fails in any other place, unlike spacing,
                // which is ignored outside the modelled paths.
                return err(unsupported(kUnmodeledBreak));
            }
        } else if (word(e, "spacing") || word(e, "contextualSpacing")) {
            if (open_ && on_path(stack, {"style", "pPr"})) {
                ParagraphStyle& s = open_->second;
                QM_TRY_VOID(s.spacing.read(e));
                if (word(e, "spacing")) {
                    auto rule = word_attr(e, "lineRule");
                    // The line value is a multiple of the font's line only under the automatic
                    // rule, which also applies when no rule is given; under another rule it is a
                    // length and is not stored.
                    if (!rule || *rule == "auto") s.line = small_number(e, "line");
                }
            } else if (on_path(stack, {"docDefaults", "pPrDefault", "pPr"})) {
                QM_TRY_VOID(set_.default_spacing.read(e));
            }
        } else if (word(e, "sz")) {
            if (open_ && on_path(stack, {"style", "rPr"})) open_->second.size = small_number(e, "val");
        } else if (word(e, "numPr") || word(e, "pPrChange") || word(e, "cnfStyle")) {
            if (!open_) return err(unsupported(kUnmodeledDefaults));
            // Only marks the style. resolve fails when a paragraph's chain reaches it, so an
            // unused style with numbering does no harm.
            open_->second.unmodeled = true;
        }
        return {};
    }

    // Opens a style and leaves its filing to the end tag. The order matters: the identity is
    // checked before the type and the default flag, and open_ is filled last, once nothing can
    // fail any more.
    xlsx::Result<void> style(const Element& e, std::size_t depth) {
        if (depth != 1 || open_) return err(xlsx::damaged(kStyleLocation));
        // Counts filed styles, so styles without an identity do not use up this limit; the event
        // limit still bounds them.
        if (set_.styles.size() >= kStyleLimit) return err(xlsx::limit(kStyleCount));
        QM_TRY(auto raw, checked_attr(e, "styleId"));
        QM_TRY_VOID(charge(retained_, raw ? raw->size() : 0));
        if (!raw) {
            // The identity is optional: nothing can apply a style without
            // one. Its content is still read by the same rules, as that of
            // a paragraph style, and then dropped.
            ParagraphStyle style;
            style.paragraph = true;
            open_.emplace(std::string(), std::move(style));
            skipped_ = true;
            return {};
        }
        QM_TRY(std::string id, identifier(e, "styleId"));
        if (set_.styles.find(id) != set_.styles.end()) return err(xlsx::damaged(kDuplicateIdentity));
        QM_TRY(auto type, checked_attr(e, "type"));
        ParagraphStyle style;
        if (type && *type == "paragraph") {
            style.paragraph = true;
        } else if (!type || (*type != "character" && *type != "table" && *type != "numbering")) {
            // A missing type is refused as well, not taken for a paragraph style.
            return err(unsupported(kStyleType));
        }
        QM_TRY(auto flag, checked_attr(e, "default"));
        bool is_default = false;
        if (flag) {
            if (*flag == "1" || *flag == "true" || *flag == "on") {
                is_default = true;
            } else if (*flag != "0" && *flag != "false" && *flag != "off") {
                return err(xlsx::damaged(kDefaultFlag));
            }
        }
        // A default flag on a character, table or numbering style is checked for its form but has
        // no further effect.
        if (is_default && style.paragraph) {
            if (set_.default_style) return err(unsupported(kMultipleDefaults));
            // The identity is kept a second time as the default's name, so its bytes are charged
            // again: a default style with a 7-byte identity costs 14.
            QM_TRY_VOID(charge(retained_, id.size()));
            set_.default_style = id;
        }
        open_.emplace(std::move(id), std::move(style));
        return {};
    }

    const control::WorkControl& work_;
    ParagraphStyles set_;
    std::uint64_t events_ = 0;
    std::uint64_t retained_ = 0;
    bool doc_defaults_ = false;
    bool paragraph_defaults_ = false;
    bool default_properties_ = false;
    std::optional<std::pair<std::string, ParagraphStyle>> open_;
    bool skipped_ = false;  // the open style has no identity and is not kept
};

}  // namespace

xlsx::Result<void> check(const control::WorkControl& work) {
    if (auto stop = work.check()) return err(xlsx::Error{*stop, std::string(kStopped)});
    return {};
}

xlsx::Result<std::optional<std::string_view>> checked_attr(const Element& element, std::string_view name) {
    std::optional<std::string_view> found;
    for (const auto& a : element.attributes) {
        // Matches both the transitional and the strict namespace. The same name in both is
        // ambiguous even if the two values agree.
        if (a.local != name || (a.namespace_ != kWordMain && a.namespace_ != kWordMainStrict)) continue;
        if (found) return err(xlsx::damaged(kAmbiguous));
        found = a.value;
    }
    return found;
}

xlsx::Result<std::string> identifier(const Element& element, std::string_view name) {
    QM_TRY(auto value, checked_attr(element, name));
    if (!value) return err(xlsx::damaged(kMissingIdentity));
    if (value->size() > kIdentityLimit) return err(xlsx::limit(kIdentityLength));
    bool control_char = false;
    // next_scalar moves i past the character it decodes, so the loop has no step of its own.
    // Decoding matters because the range 0x7F to 0x9F means characters; as bytes, those values
    // also occur inside ordinary UTF-8 text.
    for (std::size_t i = 0; i < value->size();) {
        const char32_t c = encoding::next_scalar(*value, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) control_char = true;
    }
    // Trimming serves only to refuse a blank identity. The value is returned untrimmed, since
    // lookups compare it byte for byte.
    if (control_char || encoding::trim_white_space(*value).empty()) return err(xlsx::damaged(kInvalidIdentity));
    return std::string(*value);
}

xlsx::Result<void> charge(std::uint64_t& counter, std::uint64_t bytes) {
    // Saturates instead of wrapping, because a wrapped counter would be small again and pass the
    // limit. A total of exactly 1048576 bytes is still accepted.
    counter = counter > std::numeric_limits<std::uint64_t>::max() - bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                           : counter + bytes;
    if (counter > kRetainedLimit) return err(xlsx::limit(kRetained));
    return {};
}

xlsx::Result<bool> before(const Element& element) {
    QM_TRY_VOID(checked_attr(element, "val"));
    return enabled(element);
}

// Overwrites only what the element sets: a spacing element with just "after" leaves an earlier
// "before" in place.
xlsx::Result<void> Spacing::read(const Element& element) {
    if (word(element, "contextualSpacing")) {
        QM_TRY(bool on, enabled(element));
        contextual = on;
    } else if (word(element, "spacing")) {
        if (auto b = side(element, "before", "beforeLines", "beforeAutospacing")) before = *b;
        if (auto a = side(element, "after", "afterLines", "afterAutospacing")) after = *a;
    }
    return {};
}

xlsx::Result<ParagraphStyles> ParagraphStyles::read(const xlsx::package::Package& package, std::string_view part,
                                                    const control::WorkControl& work) {
    StylesReader reader(work);
    QM_TRY_VOID(package.xml(part, kPartLimit, reader));
    // Catches a stop that arrives after the last event, so no set is returned for stopped work.
    QM_TRY_VOID(check(work));
    return reader.take();
}

xlsx::Result<Resolved> ParagraphStyles::resolve(std::optional<std::string_view> applied,
                                                std::optional<bool> direct_break, const control::WorkControl& work) {
    QM_TRY_VOID(check(work));
    Spacing chain;
    std::optional<bool> chain_break;
    if (applied || default_style) {
        // An applied style replaces the default one altogether; the default's values count only if
        // it is also in the based-on chain.
        std::optional<std::string_view> name = applied ? applied : std::optional<std::string_view>(*default_style);
        std::vector<std::string_view> visited;
        while (name) {
            QM_TRY_VOID(check(work));
            // A chain of 64 styles passes and the 65th fails. The bound also keeps the linear
            // search for cycles short.
            if (visited.size() >= kChainLimit) return err(xlsx::limit(kChain));
            if (std::find(visited.begin(), visited.end(), *name) != visited.end()) return err(xlsx::damaged(kCycle));
            visited.push_back(*name);
            if (++steps > kStepLimit) return err(xlsx::limit(kSteps));
            auto found = styles.find(*name);
            if (found == styles.end()) return err(unsupported(kMissingStyle));
            const ParagraphStyle& style = found->second;
            if (!style.paragraph || style.unmodeled) return err(unsupported(kAppliedProperties));
            // The walk runs from the applied style to its ancestors, so the first value found is
            // the nearest and must not be overwritten. If a style sets before to 0 and its parent
            // to 240, the result is 0.
            if (!chain.before) chain.before = style.spacing.before;
            if (!chain.after) chain.after = style.spacing.after;
            if (!chain.contextual) chain.contextual = style.spacing.contextual;
            if (!chain_break) chain_break = style.page_break_before;
            name = style.based_on ? std::optional<std::string_view>(*style.based_on) : std::nullopt;
        }
    }
    Resolved resolved;
    resolved.spacing.before = chain.before ? chain.before : default_spacing.before;
    resolved.spacing.after = chain.after ? chain.after : default_spacing.after;
    resolved.spacing.contextual = chain.contextual ? chain.contextual : default_spacing.contextual;
    // The first level that is set decides, and false counts as set: a direct false cancels a break
    // that a style asks for.
    resolved.page_break_before = direct_break.value_or(chain_break.value_or(default_page_break.value_or(false)));
    return resolved;
}

// Uses only the default style's own size and line; values from its based-on chain are not looked
// up, and the result is absent if either is missing.
std::optional<std::uint32_t> ParagraphStyles::default_line_twips() const {
    if (!default_style) return std::nullopt;
    auto found = styles.find(*default_style);
    if (found == styles.end() || !found->second.size || !found->second.line) return std::nullopt;
    // Widened before multiplying; the largest product, 65535 times 65535, still leaves room in 32
    // bits for the 12 added below.
    const std::uint32_t m = std::uint32_t{*found->second.size} * std::uint32_t{*found->second.line};
    if (m < 12) return std::nullopt;
    return (m + 12) / 24;
}

}  // namespace quillmere::office::office_styles
