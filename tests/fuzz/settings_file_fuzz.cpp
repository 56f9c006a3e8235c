// Fuzzes the settings file and what the scan intake reads from it.
// Invariants: no crash; what a file yields writes a file that yields the
// same values; an intake built from those values (and from the raw text as
// either stored value) starts with valid settings and at most 20 recent
// scans.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/main_thread.h"
#include "platform/user_defaults.h"
#include "services/host.h"
#include "services/scan_intake.h"

namespace {

using namespace quillmere;

void check_intake(const std::shared_ptr<platform::MemoryDefaults>& store) {
    static production::Host host = [] {
        production::Host h = production::Host::production();
        h.scheduler = production::Scheduler{std::make_shared<platform::ManualExecutor>(), platform::BlockingPool::create()};
        return h;
    }();
    production::ScanIntake intake(store, host);
    if (!intake.options().isValid() || intake.recents().size() > production::kMaxRecents) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto values = platform::parse_defaults(text);
    if (platform::parse_defaults(platform::write_defaults(values)) != values) std::abort();
    auto store = std::make_shared<platform::MemoryDefaults>();
    for (const auto& [key, bytes] : values) store->set(key, bytes);
    check_intake(store);
    auto raw = std::make_shared<platform::MemoryDefaults>();
    raw->set(production::kDefaultsKey, platform::Bytes(text.begin(), text.end()));
    raw->set(production::kRecentsKey, platform::Bytes(text.begin(), text.end()));
    check_intake(raw);
    return 0;
}
