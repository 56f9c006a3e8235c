// Fuzzes the compound-file reader in both modes over a governed input:
// open, walk every entry, read every stream (bounded).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cfb.h"
#include "compound.h"
#include "support/stops.h"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const control::ScanControl scan("cfb-fuzz");
    // Each mode gets its own descriptor and input, because open takes the input by move; a refusal
    // in strict mode still leaves the permissive pass to run.
    for (cfb::Mode mode : {cfb::Mode::Strict, cfb::Mode::Permissive}) {
        int fd = ::memfd_create("cfb-fuzz", MFD_CLOEXEC);
        if (fd < 0) return 0;
        std::size_t done = 0;
        while (done < size) {
            // A write may take fewer bytes than asked, so the loop goes on from done; after an
            // error the shorter file is fuzzed as it stands.
            ssize_t n = ::write(fd, data + done, size - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::lseek(fd, 0, SEEK_SET);
        auto input = std::make_unique<compound::Input>(files::Fd(fd), testing::without_deadline(scan), "FUZZ",
                                                       compound::kReadBudget, compound::kWorkBudget);
        auto file = cfb::File::open(std::move(input), mode);
        if (!file.ok()) continue;
        for (std::size_t i = 0; i < file->entries().size(); ++i) {
            const cfb::Entry& e = file->entries()[i];
            (void)file->find(e.name);
            if (e.type != cfb::EntryType::Stream) continue;
            // The index counts entries of every type, not just streams, and the read is given a
            // bound of 1,048,576 bytes.
            auto bytes = file->read_stream(i, 1 << 20);
            (void)bytes;
        }
    }
    return 0;
}
