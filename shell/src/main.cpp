// The executable: desktop shell, command line and scan worker.
#include <cstdio>

#include "services/entry_points.h"

int main() {
    // A scan worker runs (or is refused) and its exit code ends the process;
    // any other start records the worker program of its later scans.
    if (const int code = quillmere_apple_scan_worker_initialize(); code >= 0) return code;
    // "--cli ...": the command line runs and its exit code ends the process.
    if (const int code = quillmere_apple_production_cli(); code >= 0) return code;
    std::printf("quillmere %s\n", QUILLMERE_VERSION);
    return 0;
}
