// Feeds arbitrary bytes to the native PDF entry point as a file. The first
// byte picks the password (none, empty, or a short one); the stop callback
// ends a run after a fixed number of polls so a slow input cannot stall the
// fuzzer, which is the deadline's job in a scan.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pdf/pdf.h"

namespace {

struct Budget {
    std::uint64_t polls_left;
};

int stop(void* context, int) {
    auto* budget = static_cast<Budget*>(context);
    if (budget->polls_left == 0) return QUILLMERE_PDF_RESOURCE_LIMIT;
    --budget->polls_left;
    return 0;
}

void page_size(void* context, double width, double height) {
    auto* pages = static_cast<std::uint64_t*>(context);
    if (width >= 0 && height >= 0) ++*pages;
}

// One scratch file per process, removed at exit.
struct ScratchFile {
    std::string path;
    ScratchFile() {
        char name[] = "/tmp/quillmere-pdf-fuzz-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) std::abort();
        ::close(fd);
        path = name;
    }
    ~ScratchFile() { ::unlink(path.c_str()); }
};

const std::string& input_path() {
    static const ScratchFile file;
    return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* password = nullptr;
    if (size > 0) {
        if (data[0] % 3 == 1) password = "";
        if (data[0] % 3 == 2) password = "user-secret";
    }
    FILE* file = std::fopen(input_path().c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);

    Budget budget{200000};
    std::uint64_t pages = 0;
    quillmere_pdf_result result{};
    unsigned char diagnostics[512];
    quillmere_pdf_measure(input_path().c_str(), password, stop, &budget, page_size, &pages, &result, diagnostics,
                          sizeof diagnostics);
    if (result.diagnostics_length > sizeof diagnostics || result.status > QUILLMERE_PDF_UNEXPECTED) std::abort();
    if (result.status > QUILLMERE_PDF_COUNTED_WITH_WARNINGS && result.pages != 0) std::abort();
    // A count given without a word is the pages the walk found.
    if (result.status == QUILLMERE_PDF_COUNTED && result.diagnostics_length == 0 && result.pages != pages) std::abort();
    return 0;
}
