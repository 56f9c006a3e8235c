// Fuzzes the request transport and the dispatcher with request texts: any
// text, and the commands of the table with arguments taken from the input.
// Invariants: no crash or hang; every request gets exactly one reply, an
// object holding "value" or a string "error"; the service is idle again
// after each one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using quillmere::testing::fuzz::Service;
    Service& service = Service::shared();
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The text as a whole request (a NUL inside ends it, as for the shell).
    service.request(text);
    // The text as the arguments of each command.
    if (auto args = quillmere::json::parse(text); args && args->is_object()) {
        for (const auto& row : quillmere::production::AppleService::commands()) {
            service.request(R"({"command":")" + std::string(row.name) + R"(","args":)" + text + "}");
        }
    }
    auto& state = service.production->current()->service();
    if (state.mutating || state.isWorking() || service.production->current()->jobs() != 0) std::abort();
    return 0;
}
