// The page counts of a render: a complete render's PDF counted by the PDF
// reader, or Word's own page statistic, each accepted only with a confirming
// receipt and with the source, the copy (and the PDF) proved unchanged, and
// passed through the validator that judges stored counts.
#include <cerrno>

#include "control.h"
#include "office_render.h"
#include "pages.h"
#include "pdf/pdf.h"
#include "reader_outcome.h"
#include "status.h"

namespace quillmere::office_render {

namespace {

// The limit is inclusive and applies only to a page number the provider reports. measure() has no
// such limit on what it counts in the PDF.
constexpr std::uint64_t kMaxNativePages = 1000000;

Failure unsupported(std::string message) { return Failure{scan::Status::Unsupported, std::move(message)}; }

// The profile and supporting record become JSON trees (members in key order).
pages::PageCount build(std::uint64_t pages, std::string method, std::string method_version,
                       std::vector<std::string> limitations, const CountProfile& profile, json::Value supporting) {
    // The count is not judged here, so each caller must run its own validator on the result before
    // returning it.
    pages::PageCount count;
    count.pages = pages;
    count.basis = pages::PageBasis::Rendered;
    count.method = std::move(method);
    count.method_version = std::move(method_version);
    count.limitations = std::move(limitations);
    count.profile = json::to_value(profile);
    count.supporting = std::move(supporting);
    return count;
}

// The fixed limitations come first, then the receipt's in their own order, with duplicates kept:
// fixed {A, B} and rest {C, A} give A, B, C, A.
std::vector<std::string> limitations_of(std::initializer_list<std::string_view> fixed, std::vector<std::string> rest) {
    std::vector<std::string> out(fixed.begin(), fixed.end());
    for (auto& l : rest) out.push_back(std::move(l));
    return out;
}

// {"a", "b"} becomes "a; b". An empty list gives an empty string, which measure() takes as the
// sign to use its fallback message.
std::string diagnostics_text(const std::vector<std::string>& diagnostics) {
    std::string out;
    for (const auto& d : diagnostics) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

}  // namespace

// render_turn passes the hash and snapshot taken while it made the input copy, so the checks here
// reach back to before the provider ran. The call must come while the render folder still exists,
// and its result is dropped if that folder cannot be removed afterwards. The receipt is taken by
// value because its context and limitations are moved into the count.
Result<pages::PageCount, Failure> measure(const std::filesystem::path& source, const std::filesystem::path& input_copy,
                                          const std::filesystem::path& rendered_pdf, const control::WorkControl& work,
                                          const OfficeLayoutPolicy& requested, OfficeRenderReceipt receipt,
                                          std::string_view source_format, std::string_view source_sha256,
                                          const FileSnapshot& source_snapshot) {
    if (auto stopped = stop(work)) return err(std::move(*stopped));
    if (auto refused = validate_receipt(receipt, requested)) return err(std::move(*refused));
    // Taken before the reader opens the PDF, so that a change during counting shows as a
    // difference from the snapshot that comes with the later digest.
    QM_TRY(FileSnapshot pdf_before, regular(rendered_pdf, kMaxPdfBytes));

    const pdf::NativeCount counted = pdf::read_pdf(rendered_pdf, work, std::nullopt, nullptr);
    // The reader's own status is passed on, so a stopped or damaged read keeps its cause.
    if (counted.status != scan::Status::Ok) {
        std::string message = diagnostics_text(counted.diagnostics);
        if (message.empty()) message = std::string(msg::kPdfStoppedPrefix) + std::string(scan::status_name(counted.status));
        return err(Failure{counted.status, std::move(message)});
    }
    // An Ok status alone is not enough: a missing count and a count of zero both end as Damaged.
    // Past this point `counted.pages` can be dereferenced.
    if (!counted.pages || *counted.pages == 0)
        return err(Failure{scan::Status::Damaged, std::string(msg::kNoPrintablePages)});

    // Hashing comes after counting, so the comparison below spans the whole time the PDF was being
    // read.
    QM_TRY(DigestResult pdf_digest, digest(rendered_pdf, kMaxPdfBytes, work));
    QM_TRY(DigestResult copy_digest, digest(input_copy, kMaxSourceBytes, work));
    QM_TRY(DigestResult source_digest, digest(source, kMaxSourceBytes, work));
    // Each file is tied down differently: the PDF has no earlier hash, so its two snapshots must
    // match; the copy is held to the source hash; the source must match in both snapshot and hash.
    // A source rewritten with identical bytes can therefore still fail on its snapshot.
    const bool unchanged = snapshot_matches(pdf_before, pdf_digest.snapshot) &&
                           snapshot_matches(source_snapshot, source_digest.snapshot) &&
                           copy_digest.sha256 == source_sha256 && source_digest.sha256 == source_sha256;
    if (!unchanged) return err(Failure{scan::Status::ChangedDuringRead, std::string(msg::kChangedDuringCounting)});
    // Asked again because the work may have been stopped during the count or the hashing.
    if (auto stopped = stop(work)) return err(std::move(*stopped));

    const bool spreadsheet = requested.is_spreadsheet();
    CountProfile profile{std::string(kRenderedKind), 1, spreadsheet ? OfficeDocumentKind::Spreadsheet : OfficeDocumentKind::Word,
                         requested, std::move(receipt.context)};
    // The digests are moved from here, so the comparison above must stay ahead of this step.
    CountSupporting supporting{std::string(source_format), std::move(source_digest.sha256),
                               std::move(copy_digest.sha256), std::move(pdf_digest.sha256), pdf::version(), false};
    pages::PageCount count = build(*counted.pages, std::string(spreadsheet ? kSpreadsheetRenderedMethod : kWordRenderedMethod),
                                   std::string(kRenderedMethodVersion),
                                   limitations_of({kLayoutLimitation}, std::move(receipt.limitations)), profile,
                                   json::to_value(supporting));
    // A count the validator refuses is returned as Unsupported with the validator's message, never
    // as a count.
    if (auto message = validate_count(count)) return err(unsupported(std::move(*message)));
    return count;
}

// Here the page number comes from the provider's reply and no file is read to confirm it. It rests
// on the receipt, the bounds, the absence of a PDF and the unchanged source and copy.
Result<pages::PageCount, Failure> measure_native(const std::filesystem::path& source,
                                                 const std::filesystem::path& input_copy,
                                                 const std::filesystem::path& rendered_pdf,
                                                 const control::WorkControl& work, const OfficeLayoutPolicy& requested,
                                                 OfficeRenderReceipt receipt, std::uint64_t pages,
                                                 std::string_view source_format, std::string_view source_sha256,
                                                 const FileSnapshot& source_snapshot) {
    if (auto stopped = stop(work)) return err(std::move(*stopped));
    if (auto refused = validate_receipt(receipt, requested)) return err(std::move(*refused));
    // 1 and 1000000 pass, 0 and 1000001 are refused. A spreadsheet policy is refused whatever the
    // number, which is what lets the profile below name Word outright.
    if (pages < 1 || pages > kMaxNativePages || requested.is_spreadsheet())
        return err(unsupported(std::string(msg::kNativeBounds)));
    // Only ENOENT proves that no PDF was written. An existing file is refused, and so is any other
    // error, such as EACCES, since it leaves the question open.
    auto output = snapshot(rendered_pdf);
    if (output || output.error().os_code() != ENOENT) return err(unsupported(std::string(msg::kNativeNoPdf)));

    QM_TRY(DigestResult copy_digest, digest(input_copy, kMaxSourceBytes, work));
    QM_TRY(DigestResult source_digest, digest(source, kMaxSourceBytes, work));
    // Same test as in measure() without the PDF: with both hashes equal to `source_sha256`, the
    // copy the provider was given and the present source hold the same bytes.
    const bool unchanged = snapshot_matches(source_snapshot, source_digest.snapshot) &&
                           copy_digest.sha256 == source_sha256 && source_digest.sha256 == source_sha256;
    if (!unchanged) return err(Failure{scan::Status::ChangedDuringRead, std::string(msg::kNativeChanged)});
    if (auto stopped = stop(work)) return err(std::move(*stopped));

    CountProfile profile{std::string(kNativeKind), 1, OfficeDocumentKind::Word, requested, std::move(receipt.context)};
    NativeCountSupporting supporting{std::string(source_format), std::move(source_digest.sha256),
                                     std::move(copy_digest.sha256), NativeOfficeStatistic::WordRepaginatedPages, false};
    // Carries one more fixed limitation than a rendered count, for the statistic itself, ahead of
    // those from the receipt.
    pages::PageCount count = build(pages, std::string(kNativeMethod), std::string(kNativeMethodVersion),
                                   limitations_of({kLayoutLimitation, kStatisticLimitation}, std::move(receipt.limitations)),
                                   profile, json::to_value(supporting));
    // Native counts have their own validator, so a change to the profile or supporting record here
    // must be matched there.
    if (auto message = validate_native_count(count)) return err(unsupported(std::move(*message)));
    return count;
}

}  // namespace quillmere::office_render
