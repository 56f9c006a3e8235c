// XML content screening: one part read as a stream of events, each element,
// attribute and text judged as it arrives against the namespace tables, the
// forbidden names, the passive hyperlink and pagination field structure, and
// the sheets and print areas of a workbook.
#include <array>
#include <set>
#include <vector>

#include "base/number.h"
#include "xlsx/areas.h"
#include "xlsx/native_input.h"
#include "xlsx/native_input_internal.h"

namespace quillmere::xlsx::native_input {

using namespace std::string_view_literals;

using detail::Ns;
using detail::refuse;

namespace {

// Names admitted below rPr inside an open passive hyperlink, where start() looks them up by exact
// spelling. Run properties elsewhere are not held to this list.
constexpr std::array<std::string_view, 39> kRunProperties{
    "b",       "i",        "u",         "w",          "sz",        "cs",        "em",      "bCs",
    "iCs",     "bdr",      "shd",       "rtl",        "caps",      "kern",      "szCs",    "lang",
    "color",   "oMath",    "rStyle",    "rFonts",     "strike",    "shadow",    "emboss",  "vanish",
    "effect",  "dstrike",  "outline",   "imprint",    "noProof",   "spacing",   "fitText", "position",
    "smallCaps", "webHidden", "highlight", "vertAlign", "snapToGrid", "specVanish", "eastAsianLayout"};

// Kept in lower case because start() lowers an element's name before looking it up here; an entry
// with a capital letter would never match.
constexpr std::array<std::string_view, 24> kPropertyValues{
    "i1",   "i2",   "i4",   "i8",    "r4",    "r8",     "ui1",    "ui2",     "ui4",     "ui8",   "int",     "uint",
    "bstr", "bool", "date", "null",  "lpstr", "error",  "empty",  "vector",  "lpwstr",  "variant", "decimal", "filetime"};

// Compares exact bytes, so case matters; callers that want to ignore case lower the text first. N
// is deduced from the table.
template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& list) {
    for (std::string_view item : list)
        if (item == text) return true;
    return false;
}

// Needed beside the template because a braced list of names cannot deduce a std::array.
bool one_of(std::string_view text, std::initializer_list<std::string_view> list) {
    for (std::string_view item : list)
        if (item == text) return true;
    return false;
}

// The metadata leaf test; the namespaces that hold no leaf, nearly every
// element's, are answered here.
inline bool leaf(Ns raw, std::string_view local) {
    switch (raw) {
        case Ns::A14:
        case Ns::Thm15:
        case Ns::W14:
        case Ns::W15: return detail::leaf_class(raw, local);
        default: return false;
    }
}

// Elements that begin a story: a field may not run into them.
bool story_container(std::string_view l) {
    // The length picks the few names worth comparing, so a name of a new length needs its own case
    // or it falls to default and is not seen as a story.
    switch (l.size()) {
        case 3: return l == "hdr"sv || l == "ftr"sv;
        case 4: return l == "body"sv;
        case 7: return l == "endnote"sv || l == "comment"sv;
        case 8: return l == "footnote"sv;
        case 11: return l == "txbxContent"sv;
        default: return false;
    }
}

bool story_root(std::string_view root) {
    return one_of(root, {"document", "hdr", "ftr", "footnotes", "endnotes", "comments"});
}

// A w16cid durableId: 1 to 10 ASCII digits giving 1 to 2,147,483,646.
bool durable_id(std::string_view value) {
    // Leading zeros count toward the ten digits: "0000000001" passes as 1, while an eleventh digit
    // fails whatever the value.
    if (value.empty() || value.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        // Cannot overflow: ten digits give at most 9,999,999,999, far below the 64-bit limit, so
        // the range test after the loop sees the true value.
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v >= 1 && v <= 2147483646;
}

// A complex field between its begin and end markers. Fields nest as a stack in fields_, and
// field() lets a new one begin just when the innermost is already separated, so at most the last
// entry is still collecting its instruction.
struct Field {
    std::string instruction;
    // Position in the element stack of the innermost w:p around the begin marker; end() compares
    // it with the position of a closing paragraph.
    std::size_t paragraph = 0;
    bool separated = false;
    bool toc = false;  // fixed once separated: instructions go only to unseparated fields
};

// A print area as declared: sheet is the zero-based localSheetId, an index into sheets_, and text
// is the expression gathered from the definedName element.
struct PrintArea {
    std::uint64_t sheet = 0;
    std::string text;
};

// Holds the state of one part across its events, so an instance serves a single part. start() does
// most of the judging and records what is open; text() gathers instructions and print areas; end()
// closes what start() opened; finish() judges what needs the whole part.
class Screen {
public:
    Screen(std::string_view content_type, Root expected, const PartRelations* relations, bool spreadsheet,
           const control::WorkControl& control, std::uint8_t depth, std::uint64_t& expanded)
        : content_type_(content_type),
          expected_(expected),
          relations_(relations),
          passive_(relations != nullptr && !relations->external.empty() ? &relations->external : nullptr),
          spreadsheet_(spreadsheet),
          story_(story_root(expected.local)),
          control_(control),
          depth_(depth),
          expanded_(expanded) {}

    // The stack means different things by event. At Start it holds the ancestors, so the new
    // element's position is stack.size(). At End and Text it already includes the closing or
    // containing element, at stack.size() - 1. The index arithmetic in the handlers depends on
    // this.
    Result<void> operator()(const xml::Event& event, xml::Stack stack) {
        switch (event.kind) {
            case xml::Event::Start: return start(*event.element, stack);
            case xml::Event::End: return end(*event.element, stack);
            case xml::Event::Text: return text(event.text, stack);
            case xml::Event::Instruction: return refuse(kInstructions);
        }
        return {};
    }

    // The checks after the last event.
    Result<void> finish() {
        if (simple_ || !fields_.empty()) return refuse(kUnclosedField);
        if (hyperlink_) return refuse(kUnconsumedLink);
        // Ids enter consumed_ after being found in *passive_, so a difference means that some
        // external relationship was never used by an accepted hyperlink. Two links sharing one id
        // count once.
        if (passive_ && *passive_ != consumed_) return refuse(kUnconsumedLink);
        std::set<std::uint64_t> seen;
        for (const PrintArea& area : areas_) {
            // Range is tested here, not at the definedName, so the result does not depend on how
            // many sheets had been read by then. With two sheets, localSheetId 0 and 1 pass and 2
            // is damage.
            if (area.sheet >= sheets_.size()) return err(damaged(kAreaSheet));
            // One print area per sheet: a second entry with the same index is refused even if its
            // text is identical.
            if (!seen.insert(area.sheet).second) return refuse(kAreaExpression);
            if (!layout::areas(area.text, sheets_[static_cast<std::size_t>(area.sheet)])) return refuse(kAreaExpression);
        }
        return {};
    }

private:
    Ns raw_at(std::size_t position) const { return raw_[position]; }
    // Compares the class after detail::normal, unlike tests on raw_at(), which ask for one exact
    // class. The position must be that of an open element.
    bool w_at(std::size_t position, xml::Stack stack, std::string_view local) const {
        return detail::normal(raw_[position]) == Ns::W && stack[position].local == local;
    }

    Result<void> start(const xml::Element& e, xml::Stack stack) {
        const std::size_t n = stack.size();
        const std::string_view l = e.local;
        const Ns raw = detail::classify(e.namespace_);
        // raw_ runs parallel to the stack but is not cut back when elements close. Entries beyond
        // the current depth are stale and are overwritten here before children, text() or end()
        // read them.
        if (raw_.size() <= n) raw_.resize(n + 1);
        raw_[n] = raw;
        // Only the current element's classes are read: the list only grows.
        if (attribute_raw_.size() < e.attributes.size()) attribute_raw_.resize(e.attributes.size());
        for (std::size_t i = 0; i < e.attributes.size(); ++i) attribute_raw_[i] = detail::classify(e.attributes[i].namespace_);
        const Ns norm = detail::normal(raw);
        const bool in_w = norm == Ns::W;
        const xml::Element* parent = n > 0 ? &stack[n - 1] : nullptr;

        // Open hyperlink: text runs only.
        if (hyperlink_) {
            // Depth below the link. With the hyperlink at position 4, a run at 5 gives 1, its t at
            // 6 gives 2, and a property inside rPr at 7 gives 3; anything deeper is refused. The
            // parent's namespace need not be tested again, since the parent had to pass this same
            // check.
            const std::size_t d = n - *hyperlink_;
            bool ok = false;
            if (in_w) {
                if (d == 1) {
                    ok = e.local == "r"sv || (e.local == "proofErr"sv && proofing_marker(e));
                } else if (d == 2 && parent->local == "r"sv) {
                    ok = one_of(e.local, {"t", "br", "cr", "tab", "rPr"}) ||
                         (e.local == "lastRenderedPageBreak"sv && e.attributes.empty());
                } else if (d == 3 && parent->local == "rPr"sv) {
                    ok = one_of(e.local, kRunProperties);
                }
            }
            if (!ok) return refuse(kLinkRuns);
        }
        // Passive hyperlink relationships.
        if (passive_ && !e.attributes.empty()) {
            for (std::size_t i = 0; i < e.attributes.size(); ++i) {
                const xml::Attribute& a = e.attributes[i];
                if (!detail::relationships_ns(attribute_raw_[i]) || !passive_->count(a.value)) continue;
                // A passive link may not sit in another link or in any open field, and must be a
                // w:hyperlink directly inside a w:p. The n == 0 test comes before w_at so that n -
                // 1 cannot wrap.
                if (hyperlink_ || !fields_.empty() || simple_ || !in_w || e.local != "hyperlink"sv || n == 0 ||
                    !w_at(n - 1, stack, "p") || !passive_link(e))
                    return refuse(kLinkOwner);
                consumed_.insert(a.value);
                // The position, not a flag, is kept: start() measures depth from it and end()
                // recognises the matching close by it.
                hyperlink_ = n;
                link_text_ = false;
                break;
            }
        }
        // Stories and paragraphs.
        if (in_w) {
            if (e.local == "p"sv) {
                if (simple_) return refuse(kStoryCrossing);
                // A new paragraph may start inside a field when that field is separated and
                // toc_field accepted its instruction. One open field that fails this is enough to
                // refuse, even if a table of contents surrounds it.
                for (const Field& f : fields_)
                    if (!(f.separated && f.toc)) return refuse(kStoryCrossing);
            } else if (story_container(l)) {
                // Stricter than for paragraphs: even a separated table of contents may not contain
                // the start of a text box, note or other story.
                if (simple_ || !fields_.empty()) return refuse(kStoryCrossing);
            }
        }
        // Children of markers and leaves.
        if (parent) {
            const Ns parent_raw = raw_at(n - 1);
            if (detail::normal(parent_raw) == Ns::W && (parent->local == "instrText"sv || parent->local == "fldChar"sv))
                return refuse(kMarkerChildren);
            if (leaf(parent_raw, parent->local)) return refuse(kLeafChildren);
        }
        if (e.local == "defaultImageDpi"sv && raw != Ns::W14) return refuse(kDpiNamespace);
        bool checked = false;
        if (leaf(raw, e.local)) {
            // Inside this block the variable leaf hides the function of the same name. Its value
            // survives in checked, which also exempts the element's attributes from the namespace
            // rules in attribute().
            QM_TRY(bool leaf, checked_metadata_leaf(e, stack));
            checked = leaf;
        }
        // Element namespace and root.
        const bool typography = typography_element(e, raw, n, stack);
        // The general table is asked first. The other conditions admit namespaces outside it by
        // position, by a checked leaf, or by the part not being a spreadsheet.
        if (!(detail::allowed(norm) || (norm == Ns::Picture && picture_element(e, stack, n)) || typography || checked ||
              (!spreadsheet_ && detail::word_layout(norm))))
            return refuse(kRootOrNamespace);
        if (n == 0 && !(e.local == expected_.local && same_namespace(e.namespace_, expected_.namespace_)))
            return refuse(kRootOrNamespace);
        // Field elements, forbidden names, spreadsheet content, property values.
        bool exempt = false;
        // Matched without regard to case so that a variant such as "FldChar" still reaches
        // field(), which accepts the exact spellings and refuses the rest.
        if (detail::iequals(l, "fldchar") || detail::iequals(l, "fldsimple") || detail::iequals(l, "instrtext")) {
            QM_TRY_VOID(field(e, stack, in_w));
        } else {
            // A styles part's own root is let past forbidden_name. Type, position, spelling and
            // namespace must all agree, so a styleSheet element anywhere else gets no exemption.
            exempt = spreadsheet_ && n == 0 && content_type_ == kSheetStylesType && l == "styleSheet"sv && norm == Ns::S;
        }
        if (detail::forbidden_name(l) && !exempt) return refuse(kActiveFeature);
        if (spreadsheet_) {
            if (detail::iequals(l, "alternatecontent")) return refuse(kActiveFeature);
            // The length test keeps size() - 7 from wrapping on short names. "oldFormula" has 10
            // characters, so the last 7, "Formula", match and the element is refused.
            if (detail::iequals(l, "f") || detail::iequals(l, "formula1") || detail::iequals(l, "formula2") ||
                (l.size() >= 7 && detail::iequals(l.substr(l.size() - 7), "formula")))
                return refuse(kFormulas);
        }
        if (norm == Ns::Vt) {
            detail::lower_into(lowered_, l);
            if (!one_of(std::string_view(lowered_), kPropertyValues)) return refuse(kPropertyPayload);
        }
        for (std::size_t i = 0; i < e.attributes.size(); ++i)
            QM_TRY_VOID(attribute(e, e.attributes[i], attribute_raw_[i], raw, stack, checked, typography));
        // Sheets and print-area names.
        if (spreadsheet_ && norm == Ns::S) {
            if (e.local == "sheet"sv && expected_.local == "workbook"sv) {
                // Tested before the append, so sheets_ never holds more than kMaxSheets names.
                // Their order matters: localSheetId counts sheets in the order they are read.
                if (sheets_.size() == kMaxSheets) return err(limit(kSheetLimit));
                QM_TRY(std::string_view name, e.required("name"));
                sheets_.emplace_back(name);
            } else if (e.local == "definedName"sv) {
                // A missing name compares unequal and is refused like any other name. A pending
                // area means this definedName is nested in another, which would mix their texts.
                if (e.attr("name") != std::optional<std::string_view>("_xlnm.Print_Area") || pending_)
                    return refuse(kPrintAreaName);
                QM_TRY(std::string_view id, e.required("localSheetId"));
                auto sheet = number::parse_unsigned(id);
                if (!sheet) return err(damaged(std::move(sheet.error())));
                pending_ = PrintArea{*sheet, {}};
            }
        }
        return {};
    }

    // proofErr with exactly one WordprocessingML `type` of a spelling or grammar mark.
    bool proofing_marker(const xml::Element& e) const {
        if (e.attributes.size() != 1) return false;
        const xml::Attribute& a = e.attributes[0];
        return detail::normal(attribute_raw_[0]) == Ns::W && a.local == "type"sv &&
               one_of(a.value, {"spellStart", "spellEnd", "gramStart", "gramEnd"});
    }

    // A passive hyperlink: one relationship id and only passive metadata besides.
    bool passive_link(const xml::Element& e) const {
        // Counts relationship ids rather than stopping at the first, so a link carrying two is
        // rejected, as is one with an attribute that passive_link_metadata does not accept.
        std::size_t ids = 0;
        for (std::size_t i = 0; i < e.attributes.size(); ++i) {
            const xml::Attribute& a = e.attributes[i];
            if (a.local == "id"sv && detail::relationships_ns(attribute_raw_[i])) {
                ++ids;
                continue;
            }
            if (!passive_link_metadata(a.namespace_, a.local, a.value)) return false;
        }
        return ids == 1;
    }

    // Admits W14 typography elements by place: the named groups directly in a w:rPr, and
    // stylisticSet one level lower inside stylisticSets. A true result also lets W14 attributes on
    // the element through in attribute().
    bool typography_element(const xml::Element& e, Ns raw, std::size_t n, xml::Stack stack) const {
        if (spreadsheet_ || raw != Ns::W14 || n == 0) return false;
        if (one_of(e.local, {"numForm", "numSpacing", "ligatures", "cntxtAlts", "stylisticSets"}))
            return w_at(n - 1, stack, "rPr");
        return e.local == "stylisticSet"sv && raw_at(n - 1) == Ns::W14 && stack[n - 1].local == "stylisticSets"sv;
    }

    Result<void> field(const xml::Element& e, xml::Stack stack, bool in_w) {
        const std::size_t n = stack.size();
        if (spreadsheet_ || !in_w || !story_) return refuse(kFieldOutsideStory);
        if (e.local == "fldSimple"sv) {
            // The order of the conditions matters: field_attributes must succeed before
            // field_attribute is dereferenced, and n > 0 must hold before n - 1 is used. A simple
            // field may stand alone or in the result of a separated complex field, but not in
            // another simple field.
            bool ok = (fields_.empty() || fields_.back().separated) && !simple_ && field_attributes(e, "instr") &&
                      pagination_code(*field_attribute(e, "instr")) && n > 0 && w_at(n - 1, stack, "p");
            if (!ok) return refuse(kSimpleField);
            simple_ = n;
            return {};
        }
        if (e.local == "instrText"sv) {
            // Instruction text belongs between begin and separate of the innermost field. Refusing
            // it after the separator is what keeps a judged instruction from changing.
            bool ok = !simple_ && !fields_.empty() && !fields_.back().separated && n > 0 && w_at(n - 1, stack, "r");
            for (const xml::Attribute& a : e.attributes)
                ok = ok && a.namespace_ == uri::kXml && a.local == "space"sv &&
                     (a.value == "preserve"sv || a.value == "default"sv);
            if (!ok) return refuse(kInstructionFrame);
            return {};
        }
        if (e.local != "fldChar"sv) return refuse(kFieldSpelling);
        if (simple_) return refuse(kFieldMarker);
        if (!field_attributes(e, "fldCharType") || n == 0 || !w_at(n - 1, stack, "r")) return refuse(kFieldMarker);
        const std::string_view type = *field_attribute(e, "fldCharType");
        if (type == "begin"sv) {
            // Begin, instruction, separate, begin is accepted, as the second field lies in the
            // first one's result. Begin followed directly by begin is refused.
            if (fields_.size() >= kMaxOpenFields || !(fields_.empty() || fields_.back().separated))
                return refuse(kNestedMarker);
            // Walks outward from the parent, so the innermost paragraph wins. The decrement
            // happens in the test, which lets an unsigned index reach 0 and stop: for n = 3 it
            // visits 2, 1, 0.
            for (std::size_t i = n; i-- > 0;) {
                if (w_at(i, stack, "p")) {
                    fields_.push_back(Field{{}, i, false, false});
                    return {};
                }
            }
            return refuse(kFieldParagraph);
        }
        if (type == "separate"sv) {
            if (fields_.empty()) return refuse(kOrphanSeparator);
            Field& f = fields_.back();
            // The instruction is complete at this point and is judged as a whole, however many
            // pieces it came in. A second separator for the same field is refused.
            if (f.separated || !pagination_code(f.instruction)) return refuse(kFieldSeparator);
            f.separated = true;
            f.toc = toc_field(f.instruction);
            return {};
        }
        if (type == "end"sv) {
            if (fields_.empty()) return refuse(kOrphanEnd);
            Field f = std::move(fields_.back());
            fields_.pop_back();
            // A field may end without a separator, and then this is the first time its instruction
            // is judged. For a separated field the same text passes again.
            if (!pagination_code(f.instruction)) return refuse(kFieldCode);
            return {};
        }
        return refuse(kNestedMarker);
    }

    Result<void> attribute(const xml::Element& e, const xml::Attribute& a, Ns araw, Ns raw, xml::Stack stack,
                           bool checked, bool typography) {
        const std::size_t n = stack.size();
        if (detail::execution_name(a.local)) return refuse(kExecutionHook);
        if (detail::iequals(a.local, "gfxdata")) {
            if (spreadsheet_ || araw != Ns::Office || raw != Ns::Vml ||
                !one_of(e.local, {"rect", "oval", "shape", "group"}))
                return refuse(kInlineOwner);
            // depth_ and the expanded_ reference are handed on, so the embedded data is inspected
            // against the same running count the caller gave this part.
            QM_TRY_VOID(inspect_graphic_data(a.value, control_, depth_, expanded_));
        }
        if (araw != Ns::None && !detail::allowed(detail::normal(araw))) {
            const bool numbering_child = n == 1 && expected_.local == "numbering"sv && detail::normal(raw) == Ns::W;
            bool ok = checked;
            if (!ok) {
                switch (araw) {
                    case Ns::Xsi: ok = a.local == "type"sv && a.value == "dcterms:W3CDTF"sv; break;
                    case Ns::W14:
                        if (a.local == "paraId"sv || a.local == "textId"sv || typography) {
                            ok = true;
                        } else if (a.local == "anchorId"sv) {
                            auto v = hex32(a.value);
                            // The value must parse and be positive as a signed 32-bit number:
                            // 0x7FFFFFFF passes, while 0 and 0x80000000, which turns negative,
                            // fail.
                            ok = !spreadsheet_ && raw == Ns::Vml &&
                                 one_of(e.local, {"rect", "oval", "shape", "shapetype", "group"}) && v &&
                                 static_cast<std::int32_t>(*v) > 0;
                        }
                        break;
                    case Ns::Wp14: ok = a.local == "editId"sv || a.local == "anchorId"sv; break;
                    case Ns::W15:
                        ok = a.local == "restartNumberingAfterBreak"sv && numbering_child && e.local == "abstractNum"sv &&
                             detail::on_off_word(a.value);
                        break;
                    case Ns::W16Cid:
                        ok = a.local == "durableId"sv && !spreadsheet_ && numbering_child && e.local == "num"sv &&
                             durable_id(a.value);
                        break;
                    default: break;
                }
                // A false from the switch is not final: outside spreadsheets, an attribute in a
                // namespace that word_layout accepts still passes.
                ok = ok || (!spreadsheet_ && detail::word_layout(detail::normal(araw)));
            }
            if (!ok) return refuse(kAttributeNamespace);
        }
        if (detail::destination_name(a.local)) {
            bool ok = false;
            // An unprefixed path is exempt from the destination rule in two uses: the shape of a
            // DrawingML gradient, such as path="circle" on a path element directly in gradFill of
            // the same namespace, and VML geometry outside spreadsheets.
            if (araw == Ns::None && a.local == "path"sv) {
                const bool gradient = e.local == "path"sv && (raw == Ns::A || raw == Ns::AStrict) && n > 0 &&
                                      stack[n - 1].local == "gradFill"sv &&
                                      stack[n - 1].namespace_ == e.namespace_ &&
                                      one_of(a.value, {"rect", "shape", "circle"});
                const bool vml = !spreadsheet_ && raw == Ns::Vml && one_of(e.local, {"path", "shape", "shapetype"});
                ok = gradient || vml;
            }
            if (!ok) return refuse(kDestination);
        }
        if (detail::relationships_ns(araw)) {
            // Passive hyperlinks come through here too, so their id must be in ids as well as in
            // external. A part with no relationships has a null relations_, and any reference in
            // it counts as damage.
            if (!one_of(a.local, {"id", "link", "embed"}) || relations_ == nullptr || !relations_->ids.count(a.value))
                return err(damaged(kReference));
        }
        return {};
    }

    Result<void> end(const xml::Element& e, xml::Stack stack) {
        const std::size_t n = stack.size();
        const Ns norm = detail::normal(raw_at(n - 1));
        // The closing element is the last on the stack, so its position n - 1 equals the recorded
        // one when n is one more.
        if (hyperlink_ && n == *hyperlink_ + 1 && norm == Ns::W && e.local == "hyperlink"sv) {
            hyperlink_.reset();
            if (!link_text_) return refuse(kLinkText);
            return {};
        }
        if (norm == Ns::W && e.local == "p"sv) {
            // Fields begun in an outer paragraph, for instance around a text box, have another
            // position and are left alone. Those begun in this one must be separated tables of
            // contents to stay open past it.
            for (const Field& f : fields_)
                if (f.paragraph == n - 1 && !(f.separated && f.toc)) return refuse(kParagraphCrossing);
            if (simple_) return refuse(kParagraphCrossing);
        } else if (norm == Ns::W && e.local == "fldSimple"sv) {
            // An empty optional compares unequal to any position, so this also covers a close with
            // no simple field recorded.
            if (simple_ != n - 1) return refuse(kUnbalancedSimple);
            simple_.reset();
        } else if (e.local == "definedName"sv && pending_) {
            areas_.push_back(std::move(*pending_));
            pending_.reset();
        }
        return {};
    }

    Result<void> text(std::string_view t, xml::Stack stack) {
        const std::size_t n = stack.size();
        if (n == 0) return {};
        const xml::Element& parent = stack[n - 1];
        const Ns parent_raw = raw_at(n - 1);
        // Every path in this block returns. The instruction and print-area handling below is not
        // needed inside a link, because start() admits neither element there.
        if (hyperlink_) {
            if (parent.local == "lastRenderedPageBreak"sv && !t.empty()) return refuse(kPageMarkerText);
            if (parent.local == "proofErr"sv && !t.empty()) return refuse(kProofingText);
            if (detail::normal(parent_raw) == Ns::W && parent.local == "t"sv) {
                // Text made of spaces counts, since the test is for emptiness. Without any such
                // text the link is refused when it closes.
                if (!t.empty()) link_text_ = true;
                return {};
            }
            if (!detail::blank(t)) return refuse(kLinkTextRun);
            return {};
        }
        if (detail::normal(parent_raw) == Ns::W && parent.local == "instrText"sv) {
            if (fields_.empty()) return refuse(kOrphanInstruction);
            std::string& instruction = fields_.back().instruction;
            // Written as a subtraction so that a huge piece cannot overflow a sum. It cannot wrap,
            // because this is the one place the instruction grows and it never passes
            // kMaxInstruction.
            if (t.size() > kMaxInstruction - instruction.size()) return refuse(kInstructionLimit);
            instruction.append(t);
            return {};
        }
        if (parent_raw == Ns::W14 && parent.local == "defaultImageDpi"sv && !t.empty()) return refuse(kDpiText);
        if (leaf(parent_raw, parent.local) && !detail::blank(t)) return refuse(kLeafText);
        // The expression may arrive in pieces; it is collected under its own limit and parsed in
        // finish(), when the sheet names are known.
        if (pending_ && parent.local == "definedName"sv) {
            if (t.size() > kMaxPrintAreaText - pending_->text.size()) return err(limit(kPrintAreaLimit));
            pending_->text.append(t);
        }
        return {};
    }

    std::string_view content_type_;
    Root expected_;
    const PartRelations* relations_;
    // Points at the external ids, or is null when there are none, which lets start() skip the
    // hyperlink search.
    const std::set<std::string, std::less<>>* passive_;
    bool spreadsheet_;
    bool story_;
    const control::WorkControl& control_;
    std::uint8_t depth_;
    std::uint64_t& expanded_;

    std::vector<Ns> raw_;            // the class of each open element's namespace, by position
    std::vector<Ns> attribute_raw_;  // the classes of the current element's attribute namespaces
    std::string lowered_;
    std::set<std::string, std::less<>> consumed_;
    std::optional<std::size_t> hyperlink_;
    bool link_text_ = false;
    std::vector<Field> fields_;
    std::optional<std::size_t> simple_;
    std::vector<std::string> sheets_;
    std::optional<PrintArea> pending_;
    std::vector<PrintArea> areas_;
};

}  // namespace

Result<void> inspect_xml(const package::Package& package, std::string_view part, std::string_view content_type,
                         const Relations& relations, bool spreadsheet, const control::WorkControl& control,
                         std::uint8_t depth, std::uint64_t& expanded) {
    const std::optional<Root> root = root_type(content_type);
    if (!root) return refuse(kUnknownPayload);
    auto found = relations.find(part);
    // Null when the part has no entry in relations. The Screen keeps this pointer and the
    // references it is given, so they must outlive it.
    const PartRelations* own = found == relations.end() ? nullptr : &found->second;
    Screen screen(content_type, *root, own, spreadsheet, control, depth, expanded);
    QM_TRY_VOID(package.xml(part, kMaxXmlPart, screen));
    // Reached when every event was accepted; what is still open or unused is judged then.
    return screen.finish();
}

}  // namespace quillmere::xlsx::native_input
