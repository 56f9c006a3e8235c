// Fuzzes the strict reader of the recovery journal.
// Invariants: no crash; every refusal has a status and a reason; a journal
// of the current versions that is read, written again from its record and
// read once more gives the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/office_admission.h"

namespace {

using namespace quillmere::production;

// Calls abort instead of assert, so a broken invariant still stops the run when NDEBUG is defined.
[[noreturn]] void fail() { std::abort(); }

// Compares position by position, so the same triples in another order count as different. The size
// check comes first because the loop indexes b with a's length.
bool samePreferences(const std::vector<PreferenceTriple>& a, const std::vector<PreferenceTriple>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].property == b[i].property) || !(a[i].previous == b[i].previous) || !(a[i].target == b[i].target)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto record = NativeOfficeRecoveryRecord::read(bytes);
    if (!record.ok()) {
        // A refusal is a normal result for fuzzed bytes, but only if it carries both texts.
        if (record.error().reason.empty() || record.error().status.empty()) fail();
        return 0;
    }
    // Checked before the version test below, so it holds for every version the reader accepts: two
    // triples for Word, three otherwise.
    if (record->preferences.size() != (record->application == NativeOfficeApplication::word ? 2u : 3u)) fail();
    // Records of other versions are only read, never written back.
    if (record->version != 4 && record->version != 6) return 0;

    // No version is set here, so bytes() has to arrive at 4 or 6 from the fields copied below.
    NativeOfficeJournalContent content;
    content.application = record->application;
    content.requestId = record->requestID;
    content.stage = record->stage;
    content.inputCopy = record->input;
    content.preferences = record->preferences;
    content.ownerPID = record->ownerPID;
    content.inputProof = record->inputProof;
    content.wordProcess = record->wordProcess;
    content.exportObject = record->exportRecord;
    content.excelGuard = record->excelGuard;
    auto written = content.bytes();
    // Whatever the reader accepted, the writer must accept too.
    if (!written.ok()) fail();
    auto again = NativeOfficeRecoveryRecord::read(*written);
    // Compares records, not bytes, so the rewritten text may differ from the input. The ok() test
    // must stay first, since the later terms dereference the result.
    if (!again.ok() || again->version != record->version || again->stage != record->stage ||
        again->requestID != record->requestID || again->input != record->input ||
        !(again->inputProof == record->inputProof) || !(again->wordProcess == record->wordProcess) ||
        !(again->excelGuard == record->excelGuard) || again->exportRecord != record->exportRecord ||
        !samePreferences(again->preferences, record->preferences)) {
        fail();
    }
    return 0;
}
