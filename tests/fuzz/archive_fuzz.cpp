// Fuzzes the ZIP expansion walk as a parser thread runs it: the input is a
// top-level ZIP, whose members are extracted into the scratch folder, nested
// ZIPs expanded and every other member measured by the installed readers.
// Every record must come out, the archive's own last, and nothing may run
// into the short expansion or document time limits.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "archive.h"
#include "scan.h"
#include "support/fuzz_input.h"

namespace {

using namespace quillmere;

class Collector final : public scan::RecordSender {
public:
    bool send(scan::FileRecord&& record) override {
        if (record.status == scan::Status::Timeout) __builtin_trap();
        if (record.relative_path.rfind("in.zip", 0) != 0) __builtin_trap();
        last = std::move(record.relative_path);
        ++count;
        return true;
    }
    std::string last;
    std::size_t count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const scan::ScanOptions options = [] {
        scan::ScanOptions o;
        o.file_timeout = control::Duration::from_secs(testing::fuzz::kDeadlineSeconds);
        o.zip_timeout = control::Duration::from_secs(testing::fuzz::kDeadlineSeconds);
        if (!o.set_password("pw")) __builtin_trap();
        return o;
    }();
    const auto path = testing::fuzz::write_input("in.zip", data, size);
    const scan::Environment env;
    auto metadata = env.fs().symlink_metadata(path);
    if (!metadata) __builtin_trap();
    scan::FileRecord record;
    record.relative_path = "in.zip";
    record.size_bytes = metadata->size;
    record.modified_unix_ms = 0;
    auto expander = archive::Expander::with_budget(testing::fuzz::folder(), options,
                                                   std::make_shared<archive::Budget>(), env);
    Collector collector;
    auto complete = expander.expand(path, *metadata, std::move(record), collector);
    if (!complete) __builtin_trap();
    if (collector.count == 0 || collector.last != "in.zip") __builtin_trap();
    return 0;
}
