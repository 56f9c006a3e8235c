// The command service as the fuzz targets drive it: one Production per
// process over a main thread the target pumps, a real pool, the system's
// layers, settings in memory and an Application Support folder of its own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "platform/main_thread.h"
#include "platform/user_defaults.h"
#include "services/entry_points.h"
#include "support/fuzz_input.h"

namespace quillmere::testing::fuzz {

struct Service {
    std::shared_ptr<platform::ManualExecutor> main = std::make_shared<platform::ManualExecutor>();
    std::shared_ptr<platform::BlockingPool> pool = platform::BlockingPool::create();
    std::unique_ptr<production::Production> production;

    Service() {
        production::Host host = production::Host::production();
        host.scheduler = production::Scheduler{main, pool};
        host.engine = std::make_shared<apple::ScanRuntime>();
        host.launch = [] { return platform::Launch{}; };
        const std::filesystem::path support = folder() / "support";
        host.application_support = [support]() -> io::Result<std::filesystem::path> { return support; };
        auto defaults = std::make_shared<platform::MemoryDefaults>();
        host.standard_defaults = [defaults]() -> std::shared_ptr<platform::UserDefaults> { return defaults; };
        production = std::make_unique<production::Production>(std::move(host));
        if (production->productionInitialize() != 0) std::abort();
    }

    // Every queued job has run.
    void settle() {
        for (int i = 0; i < 10000; ++i) {
            main->run_pending();
            pool->wait_idle();
            if (main->queued() == 0) return;
        }
        std::abort();
    }

    // One request: exactly one reply, an object with one member "value" or
    // a string "error".
    void request(const std::string& text) {
        int replies = 0;
        std::string reply;
        struct Seen {
            int* count;
            std::string* text;
        } seen{&replies, &reply};
        production->request(text.c_str(), &seen, [](void* context, const char* r) {
            auto* s = static_cast<Seen*>(context);
            ++*s->count;
            *s->text = r;
        });
        settle();
        if (replies != 1) std::abort();
        auto parsed = json::parse(reply);
        if (!parsed || !parsed->is_object() || parsed->size() != 1) std::abort();
        const json::Value* error = parsed->get("error");
        if (parsed->get("value") == nullptr && (error == nullptr || !error->is_string())) std::abort();
    }

    static Service& shared() {
        static Service* const instance = new Service();
        return *instance;
    }
};

}  // namespace quillmere::testing::fuzz
