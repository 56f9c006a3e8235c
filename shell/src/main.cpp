// The executable: desktop shell, command line and scan worker.
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "worker.h"

int main(int argc, char** argv) {
    // A scan worker runs (or is refused) and its exit code ends the process;
    // any other start records the worker program of its later scans.
    if (const int code = quillmere_scan_worker_initialize(); code >= 0) return code;
    // "--cli ...": the command line runs and its exit code ends the process.
    if (const int code = quillmere::cli::production_cli(argc, argv); code >= 0) return code;
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0)) {
        std::printf("quillmere %s\n", QUILLMERE_VERSION);
        return 0;
    }
    std::printf("quillmere %s\n", QUILLMERE_VERSION);
    return 0;
}
