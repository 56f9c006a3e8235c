// The part of a scan worker child's progress that its parent mirrors into
// its own control (ScanControl::apply_remote). It sits below both the
// control and the worker: the worker reads it from each "progress" frame,
// the control applies it.
//
//     auto remote = json::from_value<worker::RemoteProgress>(frame_value);
//     if (remote) control.apply_remote(remote.value());
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace quillmere::worker {

// Object form (other keys skipped) or an array of the seven values in this
// order; a missing or repeated key is refused.
struct RemoteProgress {
    std::uint64_t files_found = 0;                // "filesFound"
    bool discovery_finished = false;              // "discoveryFinished"
    std::string discovery_coverage;               // "discoveryCoverage"
    std::optional<std::string> active_path;       // "activePath": missing or null when none
    std::string phase;                            // "phase"
    std::uint64_t active_workers = 0;             // "activeWorkers"
    std::uint64_t sampled_peak_memory_bytes = 0;  // "sampledPeakMemoryBytes"

    static json::Outcome read_json(json::Reader in, RemoteProgress& out);
};

}  // namespace quillmere::worker
