// The scan worker process. Only the switch and the progress record that a
// parent mirrors exist so far; every scan runs in this process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillmere::worker {

// True when a worker program was recorded for later scans at process start.
bool configured();

// The part of a worker child's progress event that its parent mirrors.
struct RemoteProgress {
    std::uint64_t files_found = 0;                // "filesFound"
    bool discovery_finished = false;              // "discoveryFinished"
    std::string discovery_coverage;               // "discoveryCoverage"
    std::optional<std::string> active_path;       // "activePath"
    std::string phase;                            // "phase"
    std::uint64_t active_workers = 0;             // "activeWorkers"
    std::uint64_t sampled_peak_memory_bytes = 0;  // "sampledPeakMemoryBytes"
};

}  // namespace quillmere::worker
