// Fuzzes the reader of a Word retention intent ("WordPDF-retention.json").
// Invariants: no crash; an accepted intent is 1 to 8,192 bytes and its
// proof, bound to the request's export intent, is read or refused without
// a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/office_retention.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillmere;
    using namespace quillmere::production;
    constexpr std::string_view kId = "0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6";
    const std::string digest(64, 'c');
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto proof = retentionIntentProof(bytes, kId, digest);
    if (!proof) return 0;
    if (size < 1 || size > kMaxRetentionIntentBytes) std::abort();
    json::Value object = json::Value::object();
    json::Value intent = json::Value::object();
    for (const auto& [key, text] : NativeExcelExport::intentFor(kId, NativeOfficeApplication::word)) intent[key] = text;
    object["intent"] = std::move(intent);
    object["proof"] = *proof;
    (void)NativeExcelExport::recoveryProof(object, kId, NativeOfficeApplication::word);
    return 0;
}
