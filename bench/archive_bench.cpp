// ZIP member expansion of an archive of 2,000 small deflated members,
// against the bare inflate of the same streams.
//
//   bench_archive --benchmark_min_time=2
//
// Inflate:      zlib alone, each member's raw deflate stream into a buffer.
// CoreRead:     directory reading, local-header checks, inflate, CRC-32 and
//               length checks through zip::EntryReader.
// Extract:      the same written to one scratch file per member (create,
//               write, remove), as the walk does.
// Expand:       the whole walk: records, budget, source and timer checks,
//               scratch files and the per-file measurement with readers that
//               return at once.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive.h"
#include "readers.h"
#include "scan.h"
#include "base/scratch.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace {

using namespace quillmere;

constexpr int kMembers = 2000;

// About 4 KiB of text per member, compressing to about 1 KiB.
std::string member_text(int i) {
    std::string out;
    unsigned x = 2166136261u ^ static_cast<unsigned>(i);
    while (out.size() < 4096) {
        x = x * 16777619u + 12345u;
        out += "word" + std::to_string(x % 997) + (x % 7 == 0 ? ".\n" : " ");
    }
    return out;
}

struct Fixture {
    testing::TempDir dir;
    std::filesystem::path zip_path;
    std::vector<std::string> streams;  // raw deflate of each member
    std::uint64_t plain_bytes = 0;

    Fixture() {
        testing::ZipWriter w;
        for (int i = 0; i < kMembers; ++i) {
            std::string text = member_text(i);
            plain_bytes += text.size();
            streams.push_back(testing::raw_deflate(text));
            char name[32];
            std::snprintf(name, sizeof name, "docs/m%04d.pdf", i);
            w.add(name, std::move(text), testing::ZipMethod::Deflate);
        }
        zip_path = dir.path() / "many.zip";
        w.write(zip_path);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Inflate(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<unsigned char> out(65536);
    for (auto _ : state) {
        for (const std::string& s : f.streams) {
            z_stream zs{};
            inflateInit2(&zs, -MAX_WBITS);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
            zs.avail_in = static_cast<uInt>(s.size());
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            benchmark::DoNotOptimize(inflate(&zs, Z_FINISH));
            inflateEnd(&zs);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.plain_bytes));
}
BENCHMARK(BM_Inflate)->Unit(benchmark::kMillisecond);

void BM_CoreRead(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<std::uint8_t> buffer(zip::kMaxRead);
    for (auto _ : state) {
        auto opened = files::open_regular(f.zip_path);
        auto archive = zip::Archive::open(std::make_shared<zip::FdInput>(opened->fd.release(), true));
        for (std::size_t i = 0; i < archive->entries().size(); ++i) {
            auto reader = archive->open_entry(i, {});
            while (reader->read(buffer).value() > 0) {
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.plain_bytes));
}
BENCHMARK(BM_CoreRead)->Unit(benchmark::kMillisecond);

void BM_Extract(benchmark::State& state) {
    Fixture& f = fixture();
    auto folder = scratch::Folder::create(f.dir.path(), scratch::kZipPrefix);
    scan::ScanOptions options;
    archive::Timer timer(options.control, options.zip_timeout);
    for (auto _ : state) {
        auto opened = files::open_regular(f.zip_path);
        auto archive = archive::directory(std::make_shared<zip::FdInput>(opened->fd.release(), true));
        for (std::size_t i = 0; i < archive->entries().size(); ++i) {
            auto file = scratch::create_file(folder->path(), scratch::kMemberPrefix, "pdf");
            if (!archive::extract(*archive, i, file->fd(), file->path(), timer).ok()) state.SkipWithError("extract");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.plain_bytes));
}
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond);

class NullSender final : public scan::RecordSender {
public:
    bool send(scan::FileRecord&&) override {
        ++count;
        return true;
    }
    std::uint64_t count = 0;
};

void BM_Expand(benchmark::State& state) {
    Fixture& f = fixture();
    static const readers::Table table = [] {
        readers::Table t = readers::installed();
        t.pdf = [](const readers::Path&, const readers::Work&, std::optional<std::string_view>) {
            readers::PdfMeasurement m;
            m.status = scan::Status::Unsupported;
            return m;
        };
        return t;
    }();
    scan::Environment env;
    env.readers = &table;
    scan::ScanOptions options;
    auto expander = archive::Expander::with_budget(f.dir.path(), options, std::make_shared<archive::Budget>(), env);
    auto metadata = env.fs().symlink_metadata(f.zip_path).value();
    for (auto _ : state) {
        // A fresh budget each round keeps the scan-wide entry limit away.
        expander = archive::Expander::with_budget(f.dir.path(), options, std::make_shared<archive::Budget>(), env);
        scan::FileRecord record;
        record.relative_path = "many.zip";
        NullSender sender;
        auto complete = expander.expand(f.zip_path, metadata, std::move(record), sender);
        if (!complete.ok() || !*complete || sender.count != kMembers + 1) state.SkipWithError("expand");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.plain_bytes));
}
BENCHMARK(BM_Expand)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
