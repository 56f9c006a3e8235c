// Fuzzes the readers of the input proof, the Word process record and the
// Excel guard record. Invariants: no crash; every record that is read
// writes a value that reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/office_admission.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillmere;
    using namespace quillmere::production;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(text, json::Limits{.max_bytes = 65536, .recursion_limit = 64});
    if (!value.ok()) return 0;
    if (auto proof = NativeOfficeInputProof::fromValue(*value); proof.ok()) {
        auto again = NativeOfficeInputProof::fromValue(proof->value());
        if (!again.ok() || !(*again == *proof)) std::abort();
    }
    if (auto word = NativeWordProcessRecord::fromValue(*value); word.ok()) {
        auto again = NativeWordProcessRecord::fromValue(word->value());
        if (!again.ok() || !(*again == *word)) std::abort();
    }
    if (auto guard = NativeExcelGuardRecord::fromValue(*value); guard.ok()) {
        auto again = NativeExcelGuardRecord::fromValue(guard->value());
        if (!again.ok() || !(*again == *guard)) std::abort();
        if (guard->name && !guard->object()) std::abort();
    }
    return 0;
}
