// The executable: desktop shell, command line and scan worker.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0)) {
        std::printf("quillmere %s\n", QUILLMERE_VERSION);
        return 0;
    }
    std::printf("quillmere %s\n", QUILLMERE_VERSION);
    return 0;
}
