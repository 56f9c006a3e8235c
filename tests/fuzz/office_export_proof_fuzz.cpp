// Fuzzes the reader of a journal's export object for both applications.
// Invariants: no crash; a proof that is read writes a journal value that
// reads back to the same proof.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/office_export.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillmere;
    using namespace quillmere::production;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(text, json::Limits{.max_bytes = 65536, .recursion_limit = 64});
    if (!value.ok()) return 0;
    constexpr std::string_view kRequest = "0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6";
    for (auto application : {NativeOfficeApplication::word, NativeOfficeApplication::excel}) {
        auto proof = NativeExcelExport::recoveryProof(*value, kRequest, application);
        if (!proof.ok() || !proof->has_value()) continue;
        json::Value again = json::Value::object();
        again["intent"] = *value->get("intent");
        again["proof"] = (*proof)->journalValue();
        auto reread = NativeExcelExport::recoveryProof(again, kRequest, application);
        if (!reread.ok() || !reread->has_value() || !(**reread == **proof)) std::abort();
    }
    return 0;
}
