// The workbook part: the sheet entries, and only the records around them
// that are fully understood, each at its place.
#include <set>
#include <unordered_set>

#include "base/unicode.h"
#include "xlsx/xlsb.h"

namespace quillmere::xlsx::xlsb {

using detail::byte;
using detail::le32;

namespace {

// The ends of the view, bundle, future and alternate blocks are each one above their begin;
// record() finds the begin as type - 1 and needs that spacing.
enum : std::uint32_t {
    kBeginFuture = 35,
    kEndFuture = 36,
    kBeginAlternate = 37,
    kEndAlternate = 38,
    kFileVersion = 128,
    kBeginBook = 131,
    kEndBook = 132,
    kBeginViews = 135,
    kEndViews = 136,
    kBeginBundle = 143,
    kEndBundle = 144,
    kProperties = 153,
    kRecovery = 155,
    kSheetEntry = 156,
    kCalcProperties = 157,
    kBookView = 158,
    kAbsolutePath = 2071,
    kFutureFlags = 2091,
    kIdentity = 3072,
    kRevision = 3073,
    kBeginFeatures = 5095,
    kEndFeatures = 5096,
    kFeature = 5097,
    kCompatibility = 5135,
};

// Counted over the whole part, not per block, so a second one is damage even inside another block.
// Sheet entries and book views are left out because they may repeat.
bool once_only(std::uint32_t type) {
    switch (type) {
        case kFileVersion: case kBeginViews: case kBeginBundle: case kProperties: case kRecovery:
        case kCalcProperties: case kIdentity: case kRevision: case kBeginFeatures: case kCompatibility: return true;
        default: return false;
    }
}

bool forbidden_name_character(char c) {
    switch (c) {
        case '\\': case '*': case ':': case '?': case '[': case '/': case ']': return true;
        default: return false;
    }
}

// Checks each record's place against the stack of open blocks, and its length or fields after
// that. Sheets are collected in file order; everything else is checked and dropped.
class Reader {
public:
    Result<std::vector<Sheet>> run(std::string_view part, Allowance& allowance, const control::WorkControl& work) {
        Records records(part);
        while (true) {
            QM_TRY(std::optional<Record> next, records.next(allowance, work));
            if (!next) break;
            QM_TRY_VOID(record(next->type, next->body));
        }
        // Damage outranks a kept refusal: a workbook without its end or without sheets is reported
        // as damaged even when its version was missing. Only a part read through to a proper end
        // reports the refusal.
        if (!ended_ || sheets_.empty()) return err(damaged(kIncompleteWorkbook));
        if (refusal_) return err(std::move(*refusal_));
        // The list is moved out, so a Reader serves one run.
        return std::move(sheets_);
    }

private:
    static Error misplaced(std::uint32_t type) { return unsupported(fmt::format("{}{}", kWorkbookRecord, type)); }

    // Real writers leave out the file version, or end it after the
    // application's name. Such a workbook is read to its end, so that damage
    // anywhere in it still shows, and then refused as unsupported.
    void refuse(std::string_view message) {
        // The first reason stays; a later one does not replace it.
        if (!refusal_) refusal_ = unsupported(std::string(message));
    }

    Result<void> record(std::uint32_t type, std::string_view body) {
        if (ended_) return err(damaged(kTrailingWorkbook));
        // Fires for the first record inside the book when that is not the file version, the book's
        // own end included. Setting version_ lets the read go on, and versionless_ turns a file
        // version that comes later into damage.
        if (stack_.is({kBeginBook}) && !version_ && type != kFileVersion) {
            version_ = true;
            versionless_ = true;
            refuse(kMisplacedVersion);
        }
        // Stands before the place tests, so a repeated record is reported as a duplicate even when
        // it is also misplaced.
        if (once_only(type) && !seen_.insert(type).second) return err(damaged(kDuplicateWorkbookMetadata));
        switch (type) {
            case kBeginBook:
                if (!stack_.empty() || version_) return err(misplaced(type));
                return stack_.push(body, 0, type);
            case kFileVersion: {
                if (versionless_) return err(damaged(kMisplacedVersion));
                if (!stack_.is({kBeginBook})) return err(misplaced(type));
                if (body.size() < 16) return err(damaged(kTruncatedVersion));
                // Four strings follow 16 fixed bytes, each starting where the one before ended. A
                // body that ends right after the first string takes the early way out: a refusal
                // is kept, the length test below still holds, and reading goes on.
                std::size_t end = 16;
                for (int k = 0; k < 4; ++k) {
                    QM_TRY(Wide w, wide(body, end, 255));
                    end = w.end;
                    if (k == 0 && end == body.size()) {
                        refuse(kTruncatedField);
                        break;
                    }
                }
                QM_TRY_VOID(exact(body.size(), end));
                version_ = true;
                return {};
            }
            case kProperties: {
                if (!stack_.is({kBeginBook})) return err(misplaced(type));
                QM_TRY(Wide w, wide(body, 8, 255));
                return exact(body.size(), w.end);
            }
            case kRecovery:
                if (!stack_.is({kBeginBook})) return err(misplaced(type));
                return exact(body.size(), 1);
            case kCalcProperties:
                if (!stack_.is({kBeginBook})) return err(misplaced(type));
                return exact(body.size(), 26);
            case kBeginViews:
                if (!stack_.is({kBeginBook})) return err(misplaced(type));
                return stack_.push(body, 0, type);
            case kBookView:
                if (!stack_.is({kBeginBook, kBeginViews})) return err(misplaced(type));
                return exact(body.size(), 29);
            case kBeginBundle:
                if (!stack_.is({kBeginBook})) return err(misplaced(type));
                // Noted because the book may not end without a bundle. An empty bundle satisfies
                // that test, and the empty sheet list then fails in run().
                bundle_ = true;
                return stack_.push(body, 0, type);
            case kSheetEntry:
                if (!stack_.is({kBeginBook, kBeginBundle})) return err(misplaced(type));
                return sheet_entry(body);
            case kBeginFuture:
                if (!stack_.is({kBeginBook})) return err(misplaced(type));
                return stack_.push(body, 4, type);
            case kBeginAlternate:
                if (!stack_.is({kBeginBook}) && !stack_.is({kBeginBook, kBeginViews})) return err(misplaced(type));
                return stack_.push(body, 6, type);
            case kEndViews: case kEndBundle: case kEndFuture: case kEndAlternate:
                if (!stack_.top(type - 1)) return err(misplaced(type));
                return stack_.pop(body);
            case kAbsolutePath: {
                if (!stack_.is({kBeginBook, kBeginAlternate})) return err(misplaced(type));
                QM_TRY(Wide w, wide(body, 0, 4096));
                return exact(body.size(), w.end);
            }
            case kRevision: {
                if (!stack_.is({kBeginBook, kBeginAlternate})) return err(misplaced(type));
                QM_TRY(Wide w, wide(body, 8, 255));
                // Exactly 24 bytes must follow the string: one that ends at offset 20 needs a body
                // of 44 bytes.
                return exact(body.size(), w.end + 24);
            }
            case kIdentity:
                if (!stack_.is({kBeginBook, kBeginViews, kBeginAlternate})) return err(misplaced(type));
                return exact(body.size(), 16);
            case kFutureFlags:
                if (!stack_.is({kBeginBook, kBeginFuture})) return err(misplaced(type));
                return exact(body.size(), 1);
            case kBeginFeatures:
                if (!stack_.is({kBeginBook, kBeginFuture})) return err(misplaced(type));
                return stack_.push(body, 0, type);
            case kFeature:
                if (!stack_.is({kBeginBook, kBeginFuture, kBeginFeatures})) return err(misplaced(type));
                QM_TRY_VOID(future_name(body));
                // The count runs over the whole part, and exactly kMaxCalcFeatures of them pass.
                if (++features_ > kMaxCalcFeatures) return err(limit(kCalcFeatureLimit));
                return {};
            case kEndFeatures:
                if (!stack_.is({kBeginBook, kBeginFuture, kBeginFeatures})) return err(misplaced(type));
                return stack_.pop(body);
            case kCompatibility:
                if (!stack_.is({kBeginBook, kBeginFuture})) return err(misplaced(type));
                return compatibility(body);
            case kEndBook:
                // The stack must be back to the book alone, so a block still open makes this
                // record misplaced.
                if (!stack_.is({kBeginBook}) || !version_ || !bundle_) return err(misplaced(type));
                QM_TRY_VOID(stack_.pop(body));
                ended_ = true;
                return {};
            default: return err(misplaced(type));
        }
    }

    Result<void> sheet_entry(std::string_view body) {
        if (sheets_.size() == kMaxSheets) return err(limit(kSheetLimit));
        if (body.size() < 8) return err(damaged(kTruncatedField));
        Sheet sheet;
        sheet.visibility = le32(body, 0);
        sheet.tab = le32(body, 4);
        // Tab numbers 1 and 65535 both pass. The insertion comes last, so only a number in range
        // enters the set, and a repeated one is damage.
        if (sheet.visibility > 2 || sheet.tab < 1 || sheet.tab > 65535 || !tabs_.insert(sheet.tab).second)
            return err(damaged(kSheetIdentity));
        QM_TRY(Name relationship, name(body, 8, 255));
        QM_TRY(Name tab_name, name(body, relationship.end, 31));
        QM_TRY_VOID(exact(body.size(), tab_name.end));
        const std::string& text = tab_name.text;
        // The order matters: front() and back() need the emptiness test before them. Tab names are
        // compared in upper case, so "Data" and "DATA" collide, whereas relationship ids are
        // compared as written.
        const bool valid = !relationship.text.empty() && relationships_.insert(relationship.text).second &&
                           !text.empty() && text.front() != '\'' && text.back() != '\'' &&
                           std::none_of(text.begin(), text.end(), forbidden_name_character) &&
                           !unicode::has_control(text) && upper_names_.insert(unicode::full_upper(text)).second;
        if (!valid) return err(damaged(kSheetName));
        sheet.relationship = std::move(relationship.text);
        sheet.name = std::move(tab_name.text);
        sheets_.push_back(std::move(sheet));
        return {};
    }

    // Excel writes (0, 2), outside the rule that the second number is at
    // least the first; it is accepted as that one exception.
    static Result<void> compatibility(std::string_view body) {
        if (body.size() != 12 || le32(body, 0) != 0) return err(unsupported(std::string(kCompatibilityVersion)));
        const std::uint32_t first = le32(body, 4);
        const std::uint32_t second = le32(body, 8);
        // (1, 1) and (3, 5) pass, (3, 2) and (0, 3) do not. (0, 0) fails too, since the general
        // rule wants a first number other than 0.
        if ((first == 0 && second == 2) || (first != 0 && second >= first)) return {};
        return err(unsupported(std::string(kCompatibilityVersion)));
    }

    detail::Nesting stack_;
    std::set<std::uint32_t> seen_;
    std::set<std::uint32_t> tabs_;
    std::unordered_set<std::string> relationships_;
    std::unordered_set<std::string> upper_names_;
    bool version_ = false;      // the file version was read, or its place passed
    bool versionless_ = false;  // its place passed without it
    std::optional<Error> refusal_;
    bool bundle_ = false;
    bool ended_ = false;
    std::size_t features_ = 0;
    std::vector<Sheet> sheets_;
};

}  // namespace

std::string_view visibility_text(std::uint32_t visibility) {
    switch (visibility) {
        case 0: return kVisible;
        case 1: return kHidden;
        // sheet_entry() lets only 0, 1 and 2 through, so for its sheets this branch means 2.
        default: return kVeryHidden;
    }
}

Result<std::vector<Sheet>> workbook(std::string_view part, Allowance& allowance, const control::WorkControl& work) {
    return Reader().run(part, allowance, work);
}

}  // namespace quillmere::xlsx::xlsb
