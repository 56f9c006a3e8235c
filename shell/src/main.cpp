// The executable: desktop shell, command line and scan worker.
#include <cstdio>
#include <cstring>

#include "cli/cli.h"

int main(int argc, char** argv) {
    // "--cli ...": the command line runs and its exit code ends the process.
    if (const int code = quillmere::cli::production_cli(argc, argv); code >= 0) return code;
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0)) {
        std::printf("quillmere %s\n", QUILLMERE_VERSION);
        return 0;
    }
    std::printf("quillmere %s\n", QUILLMERE_VERSION);
    return 0;
}
