/*
 * Estimates how many pages a word-processor file would fill, and separately counts the words of a
 * DOCX body. For pages, read picks a reader by file extension, and each reader reduces the file to
 * one Body: plain text with form feeds as page breaks, plus counts, spacing gaps, section geometry
 * and notes on what was omitted. measure_body then turns that Body into a character grid, lays the
 * text out and records the figures and assumptions behind the result. The XML readers are event
 * handlers driven by package.xml, so they keep their state between calls and depend on seeing the
 * events in document order. body_words takes its own path through WordText and never builds a
 * Body.
 */
#include "office.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/display_width.h"
#include "base/paths.h"
#include "doc.h"
#include "office_styles.h"
#include "rtf.h"
#include "words.h"

namespace quillmere::office {

namespace {

using xlsx::xml::Element;
using xlsx::xml::Event;
using xlsx::xml::Stack;

constexpr char kFormFeed = '\f';

// The empty test must come first, because back() on an empty view is undefined. Paragraph joining
// uses this to tell that the text already stands at the top of a new page.
bool ends_with_form_feed(std::string_view s) { return !s.empty() && s.back() == kFormFeed; }

xlsx::Error stopped(scan::Status status) { return xlsx::Error{status, std::string(kStopped)}; }

// The first attribute `local` in either WordprocessingML namespace, read as
// a plain unsigned 32-bit number; none when absent or not such a number.
std::optional<std::uint32_t> twips(const Element& element, std::string_view local) {
    auto text = word_attr(element, local);
    if (!text) return std::nullopt;
    auto value = decimal(*text, std::numeric_limits<std::uint32_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// The WordprocessingML elements the DOCX handlers tell apart; every other
// element of that namespace is Other, of any other namespace Foreign, and
// the excluded content (excluded_word) Excluded.
enum class Tag : std::uint8_t {
    Foreign, Other, Excluded, Document, Body, P, R, T, RPr, PPr, SectPr, Vanish, Tab, Ptab, Br, Cr,
    NoBreakHyphen, Tbl, HeaderReference, FooterReference, PStyle, PageBreakBefore, PPrChange, NumPr, CnfStyle, Sym,
    Ruby, Rt, SectPrChange,
};

// The tag of a local name in the WordprocessingML namespace.
Tag word_tag(std::string_view n) {
    // Names are grouped by length, so a new name must go under the case of its exact length or it
    // will never match and will come out as Other. Tracked deletions (del, moveFrom) are Excluded
    // while ins has no entry and stays Other, so inserted text is read and deleted text is not.
    switch (n.size()) {
        case 1:
            if (n[0] == 'p') return Tag::P;
            if (n[0] == 'r') return Tag::R;
            if (n[0] == 't') return Tag::T;
            break;
        case 2:
            if (n == "br") return Tag::Br;
            if (n == "cr") return Tag::Cr;
            if (n == "rt") return Tag::Rt;
            break;
        case 3:
            if (n == "rPr") return Tag::RPr;
            if (n == "pPr") return Tag::PPr;
            if (n == "tab") return Tag::Tab;
            if (n == "tbl") return Tag::Tbl;
            if (n == "sym") return Tag::Sym;
            if (n == "del") return Tag::Excluded;
            break;
        case 4:
            if (n == "body") return Tag::Body;
            if (n == "ptab") return Tag::Ptab;
            if (n == "ruby") return Tag::Ruby;
            if (n == "pict") return Tag::Excluded;
            break;
        case 5:
            if (n == "numPr") return Tag::NumPr;
            break;
        case 6:
            if (n == "pStyle") return Tag::PStyle;
            if (n == "vanish") return Tag::Vanish;
            if (n == "sectPr") return Tag::SectPr;
            if (n == "object") return Tag::Excluded;
            break;
        case 7:
            if (n == "drawing") return Tag::Excluded;
            break;
        case 8:
            if (n == "document") return Tag::Document;
            if (n == "cnfStyle") return Tag::CnfStyle;
            if (n == "moveFrom" || n == "altChunk") return Tag::Excluded;
            break;
        case 9:
            if (n == "pPrChange") return Tag::PPrChange;
            break;
        case 11:
            if (n == "txbxContent") return Tag::Excluded;
            break;
        case 12:
            if (n == "sectPrChange") return Tag::SectPrChange;
            break;
        case 13:
            if (n == "noBreakHyphen") return Tag::NoBreakHyphen;
            break;
        case 15:
            if (n == "headerReference") return Tag::HeaderReference;
            if (n == "footerReference") return Tag::FooterReference;
            if (n == "pageBreakBefore") return Tag::PageBreakBefore;
            break;
        case 16:
            if (n == "endnoteReference" || n == "commentReference") return Tag::Excluded;
            break;
        case 17:
            if (n == "footnoteReference") return Tag::Excluded;
            break;
        default: break;
    }
    return Tag::Other;
}

Tag tag_of(const Element& e) {
    const std::string& ns = e.namespace_;
    // The transitional and the strict namespace give the same tags, so the handlers need not know
    // which one a document uses.
    if (ns == kWordMain || ns == kWordMainStrict) {
        return word_tag(e.local);
    }
    // AlternateContent is dropped as a whole, with its choices and its fallback, so the same
    // content cannot be read twice.
    if (ns == kMath || ns == kMathStrict || is(e, kMarkupCompatibility, "AlternateContent")) return Tag::Excluded;
    return Tag::Foreign;
}

// The frame both DOCX main-part handlers share: the w:document root, one
// w:body, the excluded subtrees skipped, and the tags of the open elements.
// `enter` says whether the event is inside the body and outside every
// excluded element.
class WordScope {
public:
    bool body_seen() const { return body_seen_; }
    // The tag of the open element at stack index `i`, or of the element a
    // Start event delivers at index stack.size().
    Tag tag(std::size_t i) const { return tags_[i]; }

    // Must be called for every event, even ones the handler then ignores, because this is where
    // the tag of each opened element is stored for later parent lookups. On Start the stack does
    // not yet hold the new element, so its index is stack.size(); on End the stack still holds the
    // closing element, so its index is stack.size() - 1.
    xlsx::Result<bool> enter(const Event& event, Stack stack) {
        const std::size_t depth = stack.size();
        if (event.kind == Event::Start) {
            const Tag t = tag_of(*event.element);
            tags_[depth] = t;
            if (depth == 0) {
                if (t != Tag::Document) return err(xlsx::damaged(kWordRoot));
                return false;
            }
            if (depth == 1) {
                if (t == Tag::Body) {
                    if (body_seen_) return err(xlsx::damaged(kDuplicateBody));
                    body_seen_ = true;
                }
                return false;
            }
        }
        // Index 1 has to be the body itself, so content under any other child of the root is
        // passed over. Testing depth first keeps a tag left at index 1 by an earlier element from
        // being used when no such element is open.
        if (depth <= 1 || tags_[1] != Tag::Body) return false;
        if (excluded_at_) {
            // The End of the excluded element clears the mark but still returns false, so a
            // handler sees the Start of an excluded element and never its End. Handlers must
            // therefore not open any state for an element they exclude.
            if (event.kind == Event::End && depth - 1 == *excluded_at_) excluded_at_.reset();
            return false;
        }
        return true;
    }
    // Skips the subtree of the element starting at `depth`.
    void exclude(std::size_t depth) { excluded_at_ = depth; }

private:
    bool body_seen_ = false;
    std::optional<std::size_t> excluded_at_;  // depth of the open excluded element
    // Indexed by depth and never cleared, so only entries for open elements, or for the one a
    // Start event is delivering, mean anything.
    std::array<Tag, xlsx::xml::kMaxDepth + 1> tags_{};
};

// ---------------------------------------------------------------- DOCX body

class WordBody {
public:
    // Builds body text for layout, paragraph by paragraph. Run text is collected in run_, moved to
    // paragraph_ when the run closes, and joined to body.text when the paragraph closes, once its
    // style and spacing are known. The three arguments are kept by reference and must outlive the
    // handler, and the styles must be loaded before the first event.
    WordBody(office_styles::ParagraphStyles& styles, Body& body, const control::WorkControl& work)
        : styles_(styles), body_(body), work_(work) {}

    bool body_seen() const { return scope_.body_seen(); }

    xlsx::Result<void> operator()(const Event& event, Stack stack) {
        QM_TRY(bool inside, scope_.enter(event, stack));
        if (!inside) return {};
        const std::size_t depth = stack.size();
        switch (event.kind) {
            case Event::Start: return start(*event.element, depth);
            case Event::Text:
                // Character data counts only directly inside a w:t of an open run, which leaves
                // out the white space between elements.
                if (run_at_ && scope_.tag(depth - 1) == Tag::T) return append(run_, event.text);
                return {};
            case Event::End: return end(depth - 1);
            case Event::Instruction: return {};
        }
        return {};
    }

private:
    xlsx::Result<void> start(const Element& e, std::size_t depth) {
        const Tag t = scope_.tag(depth);
        const Tag parent = scope_.tag(depth - 1);
        // Only the section properties directly under the body supply the page geometry. A second
        // such element makes the geometry unusable, but it is not an error.
        if (depth == 2 && t == Tag::SectPr) {
            if (body_section_) body_.geometry.unsupported = true;
            body_section_ = true;
        } else if (depth == 3 && scope_.tag(2) == Tag::SectPr) {
            body_.geometry.read(e);
        }
        // Cases that return are finished with the element; those that break go on to the location
        // checks after the switch, which depend on the parent.
        switch (t) {
            case Tag::Excluded:
                body_.omit(kOmitWordContent);
                scope_.exclude(depth);
                return {};
            // The table is noted as omitted but its subtree is not excluded, so the paragraphs in
            // its cells are still read and follow one another as ordinary body paragraphs.
            case Tag::Tbl: body_.omit(kOmitTables); return {};
            case Tag::HeaderReference:
            case Tag::FooterReference: body_.omit(kOmitHeaders); break;
            case Tag::SectPr:
                // The earlier properties of a tracked section change are valid but not modelled.
                if (parent == Tag::SectPrChange) return err(unsupported(kSectionLocation));
                if (parent != Tag::PPr && parent != Tag::Body) return err(xlsx::damaged(kSectionLocation));
                // Section properties inside a paragraph end a section there, and a single page
                // geometry cannot describe a document with several sections.
                if (paragraph_at_) return err(unsupported(kSectionBreak));
                return {};
            case Tag::P:
                if (paragraph_at_) return err(xlsx::damaged(kNestedParagraph));
                // Everything gathered per paragraph is reset here, so a style, break or spacing
                // set directly on one paragraph cannot leak into the next. The previous_ fields
                // are left alone because spacing between neighbours needs them.
                paragraph_at_ = depth;
                paragraph_.clear();
                direct_break_.reset();
                style_.reset();
                direct_spacing_ = {};
                properties_ = false;
                return {};
            case Tag::R:
                // Runs may not nest here, since run_ holds the text of one run only. WordText does
                // accept nested runs, for ruby, which this handler refuses.
                if (!paragraph_at_ || run_at_) return err(xlsx::damaged(kRunLocation));
                run_at_ = depth;
                run_.clear();
                // Resetting at each run start also discards a vanish found in the run properties
                // of the paragraph mark, which would otherwise hide the first run.
                hidden_ = false;
                return {};
            case Tag::Ruby: return err(unsupported(kRuby));
            case Tag::Vanish:
                if (parent != Tag::RPr) break;
                {
                    // The braces give the variable declared here its own scope; without them the
                    // later case labels would jump over its initialisation, which does not
                    // compile.
                    QM_TRY(bool on, enabled(e));
                    if (on) {
                        hidden_ = true;
                        body_.omit(kOmitHidden);
                    }
                }
                return {};
            case Tag::PPr:
                if (parent != Tag::P) break;
                if (properties_) return err(xlsx::damaged(kDuplicateProperties));
                properties_ = true;
                return {};
            default: break;
        }
        // Children of the paragraph's own properties are handled here. The checks that follow then
        // catch the same elements in any other place, where a style or break could not be tied to
        // the open paragraph.
        if (parent == Tag::PPr && scope_.tag(depth - 2) == Tag::P) return paragraph_property(e, t);
        if (t == Tag::PStyle) return err(xlsx::damaged(kStyleLocation));
        if (t == Tag::PageBreakBefore) return err(unsupported(kBreakLocation));
        if (t == Tag::PPrChange) return err(unsupported(kTracked));
        // The parent test matters for w:tab: inside a run it is a tab character, while under
        // w:tabs it defines a tab stop and must add no text.
        if (parent == Tag::R) return run_content(e, t);
        return {};
    }

    xlsx::Result<void> paragraph_property(const Element& e, Tag t) {
        if (t == Tag::PStyle) {
            if (style_) return err(xlsx::damaged(kDuplicateStyle));
            QM_TRY(std::string id, office_styles::identifier(e, "val"));
            style_ = std::move(id);
        }
        // Spacing elements have no tag of their own, so each property tagged Other is offered to
        // the spacing reader.
        if (t == Tag::Other) QM_TRY_VOID(direct_spacing_.read(e));
        if (t == Tag::PageBreakBefore) {
            QM_TRY(bool value, office_styles::before(e));
            if (direct_break_) return err(xlsx::damaged(kDuplicateBreak));
            direct_break_ = value;
        } else if (t == Tag::PPrChange) {
            return err(unsupported(kTracked));
        } else if (t == Tag::NumPr || t == Tag::CnfStyle) {
            return err(unsupported(kNumbering));
        }
        return {};
    }

    xlsx::Result<void> run_content(const Element& e, Tag t) {
        switch (t) {
            case Tag::Tab: return append(run_, "\t");
            case Tag::Cr: return append(run_, "\n");
            case Tag::Br: {
                // A break without a type is a line break. A page break becomes a form feed inside
                // the run, so it is dropped with the run if the run is hidden, and it is counted
                // only when the paragraph ends.
                auto type = word_attr(e, "type");
                if (!type || *type == "textWrapping") return append(run_, "\n");
                if (*type == "page") return append(run_, "\f");
                if (*type == "column") return err(unsupported(kColumnBreak));
                return err(xlsx::damaged(kBreakType));
            }
            case Tag::Sym: body_.omit(kOmitSymbols); return {};
            default: return {};
        }
    }

    xlsx::Result<void> end(std::size_t depth) {
        if (run_at_ && depth == *run_at_) {
            run_at_.reset();
            // The text waits in run_ until this point so that a hidden run can be dropped whole.
            if (!hidden_) return append(paragraph_, run_);
            return {};
        }
        if (paragraph_at_ && depth == *paragraph_at_) {
            paragraph_at_.reset();
            return paragraph_end();
        }
        return {};
    }

    xlsx::Result<void> paragraph_end() {
        std::optional<std::string_view> applied;
        if (style_) applied = *style_;
        // Runs once per paragraph, when all its properties are known. A page break set directly on
        // the paragraph is passed along with the style, so the style lookup can settle which of
        // the two holds.
        QM_TRY(office_styles::Resolved resolved, styles_.resolve(applied, direct_break_, work_));
        office_styles::Spacing effective;
        // Each spacing value falls back on its own: a paragraph that sets only the space before
        // still takes the space after from its style. A direct value of 0 is present and so
        // overrides the style.
        effective.before = direct_spacing_.before ? direct_spacing_.before : resolved.spacing.before;
        effective.after = direct_spacing_.after ? direct_spacing_.after : resolved.spacing.after;
        effective.contextual = direct_spacing_.contextual ? direct_spacing_.contextual : resolved.spacing.contextual;

        std::string& text = body_.text;
        // A break is added only when there is text before it and that text does not already end in
        // one. Without these tests a document would open with an empty page, or a page break
        // followed by such a paragraph would give two breaks.
        if (resolved.page_break_before && !text.empty() && !ends_with_form_feed(text)) {
            QM_TRY_VOID(append(text, "\f"));
            ++body_.explicit_page_breaks;
        }
        body_.explicit_page_breaks += static_cast<std::uint64_t>(std::count(paragraph_.begin(), paragraph_.end(), kFormFeed));

        // A paragraph that names no style is compared under the default style, so it matches a
        // neighbour that names that style outright.
        std::optional<std::string> effective_style = style_ ? style_ : styles_.default_style;
        const bool same = effective_style == previous_style_;
        // No gap is recorded at the start of the text, right after a page break, or before a
        // paragraph that itself begins with one.
        if (!text.empty() && !ends_with_form_feed(text) && (paragraph_.empty() || paragraph_.front() != kFormFeed)) {
            const std::uint32_t after =
                same && previous_spacing_.contextual == true ? 0 : previous_spacing_.after.value_or(0);
            const std::uint32_t before = same && effective.contextual == true ? 0 : effective.before.value_or(0);
            const std::uint32_t gap = std::max(after, before);
            // The position is the offset at which this paragraph's text is about to start, so the
            // gap must be stored before the append below. Positions rise from gap to gap because
            // the text only grows, and paginate_with_gaps relies on that order.
            if (gap != 0) body_.gaps.push_back(Gap{static_cast<std::uint32_t>(text.size()), gap});
        }
        if (!same) previous_style_ = std::move(effective_style);
        previous_spacing_ = effective;

        QM_TRY_VOID(append(text, paragraph_));
        // A paragraph that ends in a page break gets no newline, which would otherwise stand as an
        // empty line at the top of the next page. An empty paragraph still adds its newline and so
        // takes up a line.
        if (!ends_with_form_feed(paragraph_)) QM_TRY_VOID(append(text, "\n"));
        ++body_.paragraphs;
        return {};
    }

    office_styles::ParagraphStyles& styles_;
    Body& body_;
    const control::WorkControl& work_;

    WordScope scope_;
    bool body_section_ = false;
    std::optional<std::size_t> paragraph_at_;  // depth of the open w:p
    std::optional<std::size_t> run_at_;        // depth of the open w:r
    std::string paragraph_;
    std::string run_;
    bool hidden_ = false;
    std::optional<std::string> style_;
    std::optional<bool> direct_break_;
    office_styles::Spacing direct_spacing_;
    bool properties_ = false;
    std::optional<std::string> previous_style_;
    office_styles::Spacing previous_spacing_;
};

// ---------------------------------------------------------------- DOCX words

class WordText {
public:
    // Collects text for word counting only. It needs no styles, geometry or page breaks, so it
    // reads documents that WordBody refuses, such as those with ruby or several sections.
    bool body_seen() const { return scope_.body_seen(); }
    std::string& text() { return text_; }

    xlsx::Result<void> operator()(const Event& event, Stack stack) {
        QM_TRY(bool inside, scope_.enter(event, stack));
        if (!inside) return {};
        const std::size_t depth = stack.size();
        switch (event.kind) {
            case Event::Text:
                if (scope_.tag(depth - 1) == Tag::T && scope_.tag(depth - 2) == Tag::R) return to_run(event.text);
                return {};
            case Event::End:
                switch (scope_.tag(depth - 1)) {
                    case Tag::R: return run_end();
                    // The newline keeps the last word of one paragraph from running into the first
                    // word of the next.
                    case Tag::P: return append(text_, "\n");
                    default: return {};
                }
            case Event::Start: break;
            case Event::Instruction: return {};
        }
        switch (scope_.tag(depth)) {
            case Tag::Excluded:
            case Tag::Rt:  // the ruby guide text above its base
                // Excluding the guide text skips the runs inside it altogether, Start and End
                // alike, so the stack of open runs stays balanced.
                scope_.exclude(depth);
                return {};
            case Tag::R: runs_.emplace_back(); return {};
            case Tag::Vanish:
                // The vanish must belong to the properties of a run itself. Those of a paragraph
                // mark have another grandparent and hide nothing here.
                if (scope_.tag(depth - 1) == Tag::RPr && scope_.tag(depth - 2) == Tag::R && !runs_.empty()) {
                    QM_TRY(bool on, enabled(*event.element));
                    runs_.back().hidden = on;
                }
                return {};
            case Tag::Tab:
            case Tag::Ptab:
            case Tag::Br:
            // A space stands for each of these so that words on either side are counted apart. A
            // w:tab that defines a tab stop lies outside every run, so to_run drops it.
            case Tag::Cr: return to_run(" ");
            // The non-breaking hyphen is kept as a character and not turned into a space, so no
            // white space appears inside the word.
            case Tag::NoBreakHyphen: return to_run("\u2011");
            default: return {};
        }
    }

private:
    // One open w:r. A run inside another (the base of a ruby) adds its text
    // to the enclosing run where it stands; each is hidden on its own.
    struct Run {
        std::string text;
        bool hidden = false;
    };

    // Outside every run there is no run text to add to.
    xlsx::Result<void> to_run(std::string_view text) {
        if (runs_.empty()) return {};
        return append(runs_.back().text, text);
    }

    xlsx::Result<void> run_end() {
        if (runs_.empty()) return {};
        Run done = std::move(runs_.back());
        runs_.pop_back();
        if (done.hidden) return {};
        // A finished run is added to the run around it, or to the document text when it was the
        // outermost. If the outer run is hidden, the text of its inner runs is lost with it.
        return append(runs_.empty() ? text_ : runs_.back().text, done.text);
    }

    WordScope scope_;
    std::vector<Run> runs_;  // the open runs, outermost first
    std::string text_;
};

// ---------------------------------------------------------------- ODT

class OdtStyles {
public:
    explicit OdtStyles(Body& body) : body_(body) {}

    xlsx::Result<void> operator()(const Event& event, Stack stack) {
        if (event.kind != Event::Start) return {};
        const Element& e = *event.element;
        if (stack.empty() && !is(e, kOdfOffice, "document-styles")) return err(xlsx::damaged(kOdtStylesRoot));
        // Every element of the styles part is checked, so a page break in a style stops the
        // reading even if no paragraph uses that style.
        QM_TRY_VOID(odt_breaks(e));
        if (is(e, kOdfStyle, "header") || is(e, kOdfStyle, "footer")) body_.omit(kOmitOdtHeaders);
        return {};
    }

private:
    Body& body_;
};

// Reads the text of an OpenDocument content part, joining one line per paragraph or heading. The
// body text element sits at depth 2, under the root and office:body, and only what lies inside it
// adds text; the break checks cover the whole part, since automatic styles stand outside the body.
// paragraph_at_ and excluded_at_ hold the depth at which the open paragraph or skipped subtree
// began, so each is closed by the End at that same depth.
class OdtContent {
public:
    explicit OdtContent(Body& body) : body_(body) {}

    bool text_body() const { return text_body_; }

    xlsx::Result<void> operator()(const Event& event, Stack stack) {
        const std::size_t depth = stack.size();
        if (event.kind == Event::Start) {
            const Element& e = *event.element;
            if (depth == 0 && !is(e, kOdfOffice, "document-content")) return err(xlsx::damaged(kOdtContentRoot));
            QM_TRY_VOID(odt_breaks(e));
            if (depth == 2 && is(e, kOdfOffice, "text") && is(stack[1], kOdfOffice, "body")) {
                if (text_body_) return err(xlsx::damaged(kOdtDuplicateBody));
                text_body_ = true;
                return {};
            }
        }
        // An End event still has the closing element on the stack, so the threshold is one higher.
        // A paragraph directly in the text element closes with four entries on the stack, while
        // the text element itself closes with three and is passed over.
        const std::size_t inner = event.kind == Event::End ? 4 : 3;
        if (depth < inner || !is(stack[1], kOdfOffice, "body") || !is(stack[2], kOdfOffice, "text")) return {};
        if (excluded_at_) {
            if (event.kind == Event::End && depth - 1 == *excluded_at_) excluded_at_.reset();
            return {};
        }
        switch (event.kind) {
            case Event::Start: return start(*event.element, depth);
            case Event::Text: return paragraph_at_ ? characters(event.text) : xlsx::Result<void>{};
            case Event::End:
                if (paragraph_at_ && depth - 1 == *paragraph_at_) {
                    paragraph_at_.reset();
                    // White space still pending at this point is not written, so trailing blanks
                    // disappear.
                    QM_TRY_VOID(append(body_.text, paragraph_));
                    QM_TRY_VOID(append(body_.text, "\n"));
                    ++body_.paragraphs;
                }
                return {};
            case Event::Instruction: return {};
        }
        return {};
    }

private:
    static bool paragraph(const Element& e) { return is(e, kOdfText, "p") || is(e, kOdfText, "h"); }

    xlsx::Result<void> start(const Element& e, std::size_t depth) {
        if (excluded_odt(e)) {
            body_.omit(kOmitOdtContent);
            excluded_at_ = depth;
            return {};
        }
        if (is(e, kOdfTable, "table")) body_.omit(kOmitTables);
        if (paragraph(e)) {
            if (paragraph_at_) return err(xlsx::damaged(kOdtNested));
            paragraph_at_ = depth;
            paragraph_.clear();
            pending_ = false;
            return {};
        }
        if (!paragraph_at_) return {};
        if (is(e, kOdfText, "s")) {
            std::uint64_t count = 1;
            // Without a count the element stands for one space; an explicit 0 is rejected below.
            if (auto c = attr(e, {kOdfText}, "c")) {
                QM_TRY(count, decimal(*c, std::numeric_limits<std::uint64_t>::max()));
            }
            if (count == 0) return err(xlsx::damaged(kOdtSpaceCount));
            // The size is checked before any space is written, because a tiny element can ask for
            // a huge count. The sum stops at the 64-bit maximum instead of wrapping: a count of
            // 2^64 - 1 added to 10 existing bytes would wrap to 9 and pass the limit.
            std::uint64_t total = paragraph_.size();
            for (std::uint64_t add : {count, std::uint64_t{pending_ ? 1u : 0u}, std::uint64_t{body_.text.size()}}) {
                total = total > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                                : total + add;
            }
            if (total > kBodyLimit) return err(xlsx::limit(kBodyLimitMessage));
            QM_TRY_VOID(write_pending());
            paragraph_.append(static_cast<std::size_t>(count), ' ');
            return {};
        }
        if (is(e, kOdfText, "tab")) {
            QM_TRY_VOID(write_pending());
            return append(paragraph_, "\t");
        }
        if (is(e, kOdfText, "line-break")) {
            QM_TRY_VOID(write_pending());
            return append(paragraph_, "\n");
        }
        return {};
    }

    // Must run before anything is added to the paragraph, so that a collapsed space lands in front
    // of the new content.
    xlsx::Result<void> write_pending() {
        if (!pending_) return {};
        pending_ = false;
        return append(paragraph_, " ");
    }

    xlsx::Result<void> characters(std::string_view text) {
        std::size_t i = 0;
        while (i < text.size()) {
            const char c = text[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                // Any stretch of white space becomes at most one space, and at the start of a
                // paragraph none. The flag survives between events, so "a " followed by " b" from
                // a nested span gives "a b" with a single space.
                if (!paragraph_.empty()) pending_ = true;
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n' && text[j] != '\r') ++j;
            QM_TRY_VOID(write_pending());
            QM_TRY_VOID(append(paragraph_, text.substr(i, j - i)));
            i = j;
        }
        return {};
    }

    Body& body_;
    bool text_body_ = false;
    std::optional<std::size_t> excluded_at_;
    std::optional<std::size_t> paragraph_at_;
    std::string paragraph_;
    bool pending_ = false;
};

// ---------------------------------------------------------------- layout

struct Choice {
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    bool section = false;
    bool gaps = false;
    std::optional<std::uint32_t> line_height;  // gap layout with the style line height
    // The height of one row and, below, of one page, both in fifths of a twip; set only for the
    // gap layout.
    std::uint64_t unit = 0;
    std::uint64_t page_height = 0;
};

Choice choose_layout(const Body& body, const pages::TextProfile& profile) {
    Choice c;
    const pages::TextCapacity capacity = profile.capacity();
    c.columns = capacity.columns;
    c.rows = capacity.rows;
    const SectionGeometry& g = body.geometry;
    // The section's geometry is used only when the profile describes Letter paper with one-inch
    // margins. Any other paper in the profile keeps its own grid.
    const bool default_paper =
        profile.paper_width_points == 612 && profile.paper_height_points == 792 && profile.margin_points == 72;
    if (g.unsupported || !default_paper || !g.page_size || !g.margins) return c;
    const std::uint64_t width = g.page_size->first;
    const std::uint64_t height = g.page_size->second;
    const auto& [left, right, top, bottom] = *g.margins;
    // Widening before the addition keeps the sum of two 32-bit margins from wrapping. The
    // comparison below then keeps the unsigned subtractions from going under zero.
    const std::uint64_t horizontal = std::uint64_t{left} + right;
    const std::uint64_t vertical = std::uint64_t{top} + bottom;
    if (width < horizontal || height < vertical) return c;
    // A cell is 0.6 of the font size wide, which is 12 twips per point. With 10-point text on a
    // page 12240 twips wide with margins of 1440, that is 9360 / 120 = 78 columns.
    const std::uint64_t columns = (width - horizontal) / (12 * std::uint64_t{profile.font_size_points});
    // Points times percent gives hundredths of a point, which are fifths of a twip; hence the
    // factor 5 on the page height. 10 points at 120 percent give 1200, and a text height of 12960
    // twips gives 64800, so 54 rows. Working in this unit avoids fractions.
    const std::uint64_t line = std::uint64_t{profile.font_size_points} * profile.line_spacing_percent;
    const std::uint64_t page_height = 5 * (height - vertical);
    // A line that fits the page also guarantees at least one row, which the divisions in the gap
    // layout need.
    if (columns < 2 || line > page_height) return c;
    c.section = true;
    c.columns = columns;
    c.rows = page_height / line;
    // Gaps are used only when nothing was omitted from the body; otherwise the plain section grid
    // stands.
    if (body.gaps.empty() || !body.omissions.empty()) return c;
    c.gaps = true;
    c.page_height = page_height;
    c.unit = line;
    if (body.default_line_twips && *body.default_line_twips <= height - vertical && profile.font_size_points == 10 &&
        profile.line_spacing_percent == 120) {
        // The document's own line height replaces the profile's only at 10 points and 120 percent.
        // At 276 twips the unit is 1380 and the page holds 64800 / 1380 = 46 rows instead of 54.
        c.unit = 5 * std::uint64_t{*body.default_line_twips};
        c.line_height = body.default_line_twips;
    }
    c.rows = page_height / c.unit;
    return c;
}

std::string_view extension_of(const std::filesystem::path& path) {
    // A path without an extension gives an empty view, which matches no format name.
    auto ext = paths::extension(path.native());
    return ext ? *ext : std::string_view();
}

bool extension_is(std::string_view ext, std::string_view name) {
    return ext.size() == name.size() && paths::equals_ignore_ascii_case(ext, name);
}

}  // namespace

// ---------------------------------------------------------------- helpers

xlsx::Result<void> append(std::string& buffer, std::string_view text) {
    // Testing the size of the text first keeps the subtraction from wrapping. A length exactly at
    // the limit is accepted, and on failure the buffer is left as it was.
    if (text.size() > kBodyLimit || buffer.size() > kBodyLimit - text.size()) {
        return err(xlsx::limit(kBodyLimitMessage));
    }
    buffer.append(text);
    return {};
}

// read does not repeat this test: it opens a file with an unlisted extension as DOCX.
bool supports(std::string_view path) {
    auto ext = paths::extension(path);
    if (!ext || paths::validate_utf8(*ext)) return false;
    for (std::string_view name : {"docx", "docm", "doc", "rtf", "odt"}) {
        if (paths::equals_ignore_ascii_case(*ext, name)) return true;
    }
    return false;
}

// ---------------------------------------------------------------- DOCX

void SectionGeometry::read(const Element& element) {
    if (word(element, "pgSz")) {
        auto w = twips(element, "w");
        auto h = twips(element, "h");
        // A repeated or incomplete element marks the geometry as unsupported, and nothing here
        // clears that mark again, so a later valid element cannot bring the section grid back.
        if (page_size || !w || !h) unsupported = true;
        page_size.reset();
        if (w && h) page_size = std::make_pair(*w, *h);
    } else if (word(element, "pgMar")) {
        auto l = twips(element, "left");
        auto r = twips(element, "right");
        auto t = twips(element, "top");
        auto b = twips(element, "bottom");
        auto gutter = word_attr(element, "gutter");
        // Only the literal value 0 passes for the gutter, because any other gutter would narrow
        // the text area in a way the four margins do not show.
        if (margins || !l || !r || !t || !b || (gutter && *gutter != "0")) unsupported = true;
        margins.reset();
        if (l && r && t && b) margins = std::array<std::uint32_t, 4>{*l, *r, *t, *b};
    } else if (word(element, "cols")) {
        auto num = word_attr(element, "num");
        auto equal = word_attr(element, "equalWidth");
        // Several columns or unequal widths would change the line length, which the grid takes to
        // be one block across the page.
        if ((num && *num != "1") || (equal && (*equal == "false" || *equal == "off" || *equal == "0"))) {
            unsupported = true;
        }
    }
}

bool excluded_word(const Element& element) { return tag_of(element) == Tag::Excluded; }

xlsx::Result<std::string> word_document(const xlsx::package::Package& package) {
    // The empty name asks for the relationships of the package itself, which lead to the main
    // part. The part is found through them and not by a fixed file name, and there must be exactly
    // one.
    QM_TRY(xlsx::Relationships rels, xlsx::relationships(package, ""));
    std::optional<std::string> main;
    for (const auto& [id, rel] : rels) {
        if (!xlsx::relationship_kind(rel.type_uri, "officeDocument")) continue;
        if (main) return err(xlsx::damaged(kDuplicateDocument));
        main = rel.target;
    }
    if (!main) return err(xlsx::damaged(kNoDocument));
    return std::move(*main);
}

xlsx::Result<Body> word_body(const xlsx::package::Package& package, const control::WorkControl& work) {
    QM_TRY(std::string main, word_document(package));
    Body body;
    office_styles::ParagraphStyles styles;
    // The styles have to be read before the main part, since WordBody resolves each paragraph's
    // style as the paragraph closes. A main part without relationships is accepted and is read
    // with empty styles.
    if (package.contains(xlsx::relationships_part(main))) {
        QM_TRY(xlsx::Relationships rels, xlsx::relationships(package, main));
        for (const auto& [id, rel] : rels) {
            if (rel.type_uri == kVbaProject) {
                body.omit(kMacros);
            } else if (xlsx::relationship_kind(rel.type_uri, "styles")) {
                if (body.styles) return err(xlsx::damaged(kDuplicateStyles));
                QM_TRY(styles, office_styles::ParagraphStyles::read(package, rel.target, work));
                body.styles = true;
            } else {
                for (std::string_view kind : {"header", "footer", "footnotes", "endnotes", "comments"}) {
                    if (xlsx::relationship_kind(rel.type_uri, kind)) body.omit(kOmitHeaders);
                }
            }
        }
    }
    WordBody handler(styles, body, work);
    QM_TRY_VOID(package.xml(main, kPartLimit, handler));
    // Well-formed XML without a w:body would otherwise pass as an empty document.
    if (!handler.body_seen()) return err(xlsx::damaged(kNoBody));
    body.default_line_twips = styles.default_line_twips();
    return body;
}

xlsx::Result<std::uint64_t> body_words(const std::filesystem::path& path, const control::WorkControl& work) {
    QM_TRY(auto package,
           xlsx::package::Package::open_controlled(path, work, xlsx::package::NameRule::AsciiCaseInsensitive));
    QM_TRY(std::string main, word_document(package));
    WordText handler;
    QM_TRY_VOID(package.xml(main, kPartLimit, handler));
    // Checked before counting, so that a document without a body is reported as damaged and not as
    // having zero words.
    if (!handler.body_seen()) return err(xlsx::damaged(kNoBody));
    auto counted = words::count(handler.text(), work);
    if (!counted) return err(xlsx::Error{counted.error(), std::string(text::kWordsStopped)});
    return *counted;
}

// ---------------------------------------------------------------- ODT

xlsx::Result<void> odt_breaks(const Element& element) {
    // Shared by both OpenDocument parts and called for each element start. Page breaks set through
    // styles are not laid out, so any value but auto ends the reading with an error instead of
    // giving a count that is too low.
    if (auto b = attr(element, {kOdfFo}, "break-before"); b && *b != "auto") return err(unsupported(kOdtBreaks));
    if (auto a = attr(element, {kOdfFo}, "break-after"); a && *a != "auto") return err(unsupported(kOdtBreaks));
    if (auto m = attr(element, {kOdfStyle}, "master-page-name"); m && !m->empty()) {
        return err(unsupported(kOdtMasterPage));
    }
    if (is(element, kOdfText, "section")) {
        if (auto d = attr(element, {kOdfText}, "display"); d && *d != "true") return err(unsupported(kOdtSection));
    }
    // Character formatting that hides text ("none", or "condition" with a
    // field condition): which text it hides is not modelled.
    if (is(element, kOdfStyle, "text-properties")) {
        if (auto d = attr(element, {kOdfText}, "display"); d && *d != "true") return err(unsupported(kOdtHidden));
    }
    return {};
}

bool excluded_odt(const Element& element) {
    if (element.namespace_ == kMathMl || element.namespace_ == kOdfDrawing) return true;
    if (is(element, kOdfOffice, "annotation")) return true;
    if (element.namespace_ != kOdfText) return false;
    for (std::string_view name : {"note", "ruby-text", "hidden-text", "tracked-changes", "hidden-paragraph"}) {
        if (element.local == name) return true;
    }
    return false;
}

xlsx::Result<Body> odt_body(const xlsx::package::Package& package, const control::WorkControl&) {
    Body body;
    // The styles part is optional; the content part is not.
    if (package.contains("styles.xml")) {
        OdtStyles styles(body);
        QM_TRY_VOID(package.xml("styles.xml", kPartLimit, styles));
    }
    OdtContent content(body);
    QM_TRY_VOID(package.xml("content.xml", kPartLimit, content));
    if (!content.text_body()) return err(xlsx::damaged(kOdtNoBody));
    return body;
}

// ---------------------------------------------------------------- entry

xlsx::Result<text::Layout> paginate_with_gaps(const Body& body, const pages::TextProfile& profile,
                                              std::uint64_t columns, std::uint64_t rows_per_page, std::uint64_t unit,
                                              std::uint64_t page_height, const control::WorkControl& work) {
    // Lays out text whose paragraphs are set apart by gaps. The outer loop takes the text between
    // two form feeds, the inner loop the pieces between two gaps, and used holds the height filled
    // on the current page. Heights are in fifths of a twip, a row must fit on a page,
    // rows_per_page must be page_height / unit, and the gaps must be in ascending order.
    const std::string_view text = body.text;
    text::Layout out;
    std::size_t next_gap = 0;
    std::size_t offset = 0;
    for (;;) {
        if (auto stop = work.check()) return err(stopped(*stop));
        const std::size_t feed = text.find(kFormFeed, offset);
        const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
        out.pages += 1;
        std::uint64_t used = 0;
        std::uint64_t pending = 0;
        std::size_t cursor = offset;
        for (;;) {
            std::optional<Gap> gap;
            std::size_t stop = end;
            // The gap index runs on across form feeds and never goes back, so each gap is used at
            // most once.
            if (next_gap < body.gaps.size() && body.gaps[next_gap].position <= end) {
                gap = body.gaps[next_gap++];
                stop = gap->position;
            }
            if (stop > cursor) {
                auto laid = text::paginate_with_capacity(text.substr(cursor, stop - cursor), profile, columns,
                                                         rows_per_page, work, text::Spaces::Hang);
                if (!laid) return err(stopped(laid.error()));
                const std::uint64_t r = laid->rows;
                if (used > 0) {
                    // If the gap and one more row do not fit, the piece starts a new page and the
                    // gap is dropped. With a page of 64800, rows of 1200 and 53 rows used, a gap
                    // of 200 twips gives 63600 + 1000 + 1200 = 65800, so the piece moves on,
                    // though its first row alone would have fitted.
                    if (used + pending + unit > page_height) {
                        out.pages += 1;
                        used = 0;
                    } else {
                        used += pending;
                    }
                }
                out.rows += r;
                // used never exceeds page_height here, so the subtraction cannot wrap.
                const std::uint64_t fit = (page_height - used) / unit;
                if (r <= fit) {
                    used += r * unit;
                } else {
                    const std::uint64_t overflow = r - fit;
                    // Rounds up to whole pages. With 54 rows to a page, room for 4 and a piece of
                    // 60 rows, 56 rows overflow and need (56 + 53) / 54 = 2 more pages.
                    out.pages += (overflow + rows_per_page - 1) / rows_per_page;
                    // Gives the height filled on the last page; in the example above, 55 % 54 + 1
                    // = 2 rows. Taking 1 off before the remainder and adding it back after makes
                    // an exactly full page count as 54 rows and not as 0.
                    used = ((overflow - 1) % rows_per_page + 1) * unit;
                }
            }
            if (!gap) break;
            // The gap takes effect only when the next piece is placed, and only if the page
            // already holds something.
            pending = 5 * std::uint64_t{gap->twips};
            cursor = std::max(cursor, stop);
        }
        // An empty stretch still makes a page with one row. Text that ends in a form feed
        // therefore ends with an empty page of its own.
        if (end == offset) out.rows += 1;
        if (feed == std::string_view::npos) break;
        offset = end + 1;
    }
    return out;
}

xlsx::Result<text::Measured> measure_body(Body body, std::string_view format, const control::WorkControl& work,
                                          const pages::TextProfile& profile) {
    // read makes the same test before it opens the file; repeating it here covers callers that
    // pass in a Body directly.
    if (auto invalid = profile.validate()) return err(xlsx::damaged(*invalid));
    // An empty document still gets one line to lay out. The paragraph count keeps its original
    // value.
    if (body.text.empty()) body.text = "\n";
    const Choice c = choose_layout(body, profile);
    text::Layout layout;
    if (c.gaps) {
        QM_TRY(layout, paginate_with_gaps(body, profile, c.columns, c.rows, c.unit, c.page_height, work));
    } else {
        auto laid = text::paginate_with_capacity(body.text, profile, c.columns, c.rows, work, text::Spaces::Hang);
        if (!laid) return err(stopped(laid.error()));
        layout = *laid;
    }

    const bool doc = format == "DOC";
    pages::PageCount count;
    count.pages = layout.pages;
    count.basis = pages::PageBasis::Estimated;
    count.method = kMethod;
    // The most specific method wins: gaps imply the section grid, and the styles matter for the
    // version only when the plain profile grid was used.
    count.method_version = c.gaps      ? kVersionGaps
                           : c.section ? kVersionSection
                           : body.styles ? kVersionStyledProfile
                                         : kVersionProfile;
    auto& limits = count.limitations;
    limits.emplace_back(c.section ? kLimitSection : kLimitProfile);
    limits.emplace_back(doc ? kLimitDocParagraphs : kLimitParagraphs);
    limits.emplace_back(profile.wrap ? kLimitWrap : text::kLimitationClip);
    if (c.line_height) limits.emplace_back(kLimitLineHeight);
    for (const std::string& omission : body.omissions) limits.push_back(omission);
    if (format == "RTF") limits.emplace_back(kLimitRtf);
    if (doc) limits.emplace_back(kLimitDoc);
    if (body.styles) limits.emplace_back(kLimitStyles);

    // The name refers to the profile inside count, so all entries must be written before count is
    // moved into the result. The same holds for the supporting values below.
    json::Value& p = count.profile = text::profile_object(profile, "officeText");
    p["format"] = format;
    p["cellAdvanceEm"] = text::kCellAdvanceEm;
    p["widthMethod"] = display_width::kLabel;
    if (c.section) {
        json::Value size = json::Value::array();
        // Both optionals are sure to be set, because choose_layout sets section only after
        // checking them.
        size.push_back(body.geometry.page_size->first);
        size.push_back(body.geometry.page_size->second);
        p["pageSizeTwips"] = std::move(size);
        json::Value margins = json::Value::array();
        for (std::uint32_t m : *body.geometry.margins) margins.push_back(m);
        p["marginsTwipsLeftRightTopBottom"] = std::move(margins);
    }
    if (c.gaps) p["paragraphSpacing"] = kParagraphSpacing;
    if (c.line_height) p["estimatedBodyLineHeightTwips"] = *c.line_height;
    if (doc) {
        p["bodyReader"] = kDocBodyReader;
    } else if (body.styles) {
        p["bodyReader"] = kStylesBodyReader;
    }

    // The capacity reported is that of the grid actually used, which may differ from the profile's
    // own.
    json::Value& s = count.supporting = text::layout_supporting(pages::TextCapacity{c.columns, c.rows}, layout.rows);
    s["encoding"] = body.encoding ? *body.encoding : std::string(kXmlEncoding);
    s["explicitPageBreaks"] = body.explicit_page_breaks;
    s["paragraphs"] = body.paragraphs;
    json::Value omissions = json::Value::array();
    for (const std::string& omission : body.omissions) omissions.push_back(omission);
    s["omissions"] = std::move(omissions);

    text::Measured measured;
    measured.count = std::move(count);
    measured.warnings.assign(body.omissions.begin(), body.omissions.end());
    return measured;
}

xlsx::Result<text::Measured> read(const std::filesystem::path& path, const control::WorkControl& work,
                                  const pages::TextProfile& profile) {
    // Tested before any file access, so a bad profile is reported whatever the state of the file.
    if (auto invalid = profile.validate()) return err(xlsx::damaged(*invalid));
    const std::string_view ext = extension_of(path);
    Body body;
    std::string_view format = "DOCX";
    if (extension_is(ext, "doc")) {
        QM_TRY(body, doc::read_body(path, work));
        format = "DOC";
    } else if (extension_is(ext, "rtf")) {
        QM_TRY(body, rtf::read(path, work));
        format = "RTF";
    } else {
        // OpenDocument names its entries exactly; only Open Packaging
        // Conventions compare part names ignoring case.
        using xlsx::package::NameRule;
        const bool odt = extension_is(ext, "odt");
        QM_TRY(auto package, xlsx::package::Package::open_controlled(
                                 path, work, odt ? NameRule::Exact : NameRule::AsciiCaseInsensitive));
        if (odt) {
            QM_TRY(body, odt_body(package, work));
            format = "ODT";
        } else {
            QM_TRY(body, word_body(package, work));
        }
    }
    // DOCM goes through the same reader as DOCX and differs only in its name and in the macro
    // note, which is added here even if the package lists no macro project.
    if (extension_is(ext, "docm")) {
        body.omit(kMacros);
        format = "DOCM";
    }
    return measure_body(std::move(body), format, work, profile);
}

scan::ReaderOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& work,
                                     const pages::TextProfile& profile) {
    // Turns the result, whether a count or an error, into the outcome the caller gets. The message
    // format is passed through fmt::runtime, which skips the compile-time check, so a wrong
    // placeholder in it would show only when a stop is reported.
    return text::finish(
        work, [](scan::Status status) { return fmt::format(fmt::runtime(kStoppedStatus), scan::status_name(status)); },
        read(path, work, profile));
}

}  // namespace quillmere::office
