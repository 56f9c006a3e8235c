// Fuzzes the opened-file queue: the open-paths list from the shell, then
// the page collecting it.
// Invariants: no crash; a refused list is reported (the signal raised, the
// next take_open_requests fails); the queue never holds more than 16
// batches or a batch outside 1 to 64 paths; after collecting everything the
// signal is down.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using quillmere::testing::fuzz::Service;
    Service& service = Service::shared();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int queued = service.production->openPaths(text.c_str());
    if (service.production->pendingOpens() != 1) std::abort();
    auto* transport = service.production->current();
    if (transport->pendingOpens().size() > 16) std::abort();
    for (const auto& batch : transport->pendingOpens()) {
        if (batch.urls.empty() || batch.urls.size() > 64) std::abort();
    }
    if (queued != 0 && !transport->pendingOpenError()) std::abort();
    for (int i = 0; i < 20 && service.production->pendingOpens() == 1; ++i) {
        service.request(R"({"command":"take_open_requests"})");
    }
    if (service.production->pendingOpens() != 0 || !transport->pendingOpens().empty()) std::abort();
    return 0;
}
