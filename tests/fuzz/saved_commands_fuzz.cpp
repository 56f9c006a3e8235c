// Fuzzes the commands on the open saved scan through the transport and the
// dispatcher: the input (a JSON object) as the request of saved_correction
// and retry_saved and as the arguments of the six reads, once as given and
// once with the open document's scanId and documentToken put in.
// Invariants: no crash or hang; exactly one reply per request, an object
// holding "value" or a string "error"; the service idle after each input.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "service_fuzz.h"

namespace {

using quillmere::json::Value;
using quillmere::testing::fuzz::Service;

constexpr const char* kCommands[] = {"saved_correction", "retry_saved",        "scan_report",
                                     "report_types",     "query_saved_files",  "saved_folders",
                                     "saved_file_details", "saved_duplicate_groups", "cancel_read"};

// The service with one finished scan of a small tree open.
Service& opened() {
    static Service* const service = [] {
        Service& s = Service::shared();
        namespace fs = std::filesystem;
        const fs::path source = quillmere::testing::fuzz::folder() / "source";
        fs::create_directories(source / "sub");
        std::ofstream(source / "a.txt") << "alpha beta\n";
        std::ofstream(source / "sub" / "b.csv") << "x,y\n1,2\n";
        auto& state = s.production->current()->service();
        state.choices["source"] = source.string();
        Value request = Value::object();
        request["source"] = source.string();
        request["destination"] = state.choices["destination"];
        request["includeZip"] = true;
        request["duplicates"] = true;
        request["automaticConcurrency"] = true;
        request["concurrency"] = 2;
        request["timeoutSeconds"] = 60;
        request["automaticReports"] = false;
        request["pathOrder"] = false;
        Value start = Value::object();
        start["command"] = "start_scan";
        start["args"] = Value::object();
        start["args"]["request"] = request;
        s.request(quillmere::json::to_string(start));
        for (int i = 0; i < 20000 && !state.reader; ++i) {
            if (!state.document->scanID()) std::abort();
            s.request(R"({"command":"scan_update","args":{"scanId":")" + *state.document->scanID() + R"("}})");
        }
        if (!state.reader) std::abort();
        return &s;
    }();
    return *service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Service& service = opened();
    auto& state = service.production->current()->service();
    auto parsed = quillmere::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed || !parsed->is_object()) return 0;
    for (const bool fill : {false, true}) {
        for (const char* command : kCommands) {
            Value args = *parsed;
            if (fill) {
                args["scanId"] = state.savedInfo ? state.savedInfo->scanId : std::string();
                args["documentToken"] = state.documentToken;
            }
            Value envelope = Value::object();
            envelope["command"] = command;
            envelope["args"] = std::move(args);
            service.request(quillmere::json::to_string(envelope));
        }
    }
    if (state.mutating || state.isWorking() || service.production->current()->jobs() != 0) std::abort();
    return 0;
}
