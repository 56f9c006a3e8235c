// JSON throughput on record-sized texts (one streamed file record per line).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

using namespace quillmere;

const std::string kRecordLine =
    R"({"archive":null,"contentSha256":"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",)"
    R"("coverageIssue":false,"metrics":{"pdfPages":12,"paperSizes":{"A4":10,"Letter":2}},)"
    R"("modifiedUnixMs":1712345678901,"pageCount":{"basis":"counted","method":"pdf-document",)"
    R"("methodVersion":"11.3.0","pages":12,"profile":{"version":1}},"recordType":"file",)"
    R"("relativePath":"reports/2024/quarterly \u00e9t\u00e9.pdf","sizeBytes":1048576,"status":"ok",)"
    R"("warnings":["Page 3 has an unusual size","Font \"X\" substituted"]})";

struct Profile {
    std::uint32_t version = 1, width = 612, height = 792, margin = 72, font = 10, spacing = 120, tab = 4;
    bool wrap = true, words = true;
    std::vector<std::string> names = {"Sheet 1", "Summary", "Data/2024"};

    // The chain ties each JSON name to a member of out, and the closing read() produces the
    // outcome. The names must stay equal to those in write_json, because BM_ReadRecordFromText
    // reads back text written there.
    static json::Outcome read_json(json::Reader in, Profile& out) {
        return in.record("Profile")
            .field("version", out.version)
            .field("paperWidthPoints", out.width)
            .field("paperHeightPoints", out.height)
            .field("marginPoints", out.margin)
            .field("fontSizePoints", out.font)
            .field("lineSpacingPercent", out.spacing)
            .field("tabWidth", out.tab)
            .field("wrap", out.wrap)
            .field("countWords", out.words, json::defaulted)
            .field("names", out.names)
            .read();
    }
    // Writes the same ten names that read_json lists, in the same order, between one begin_object
    // and its end_object.
    void write_json(json::Writer& w) const {
        w.begin_object()
            .member("version", version)
            .member("paperWidthPoints", width)
            .member("paperHeightPoints", height)
            .member("marginPoints", margin)
            .member("fontSizePoints", font)
            .member("lineSpacingPercent", spacing)
            .member("tabWidth", tab)
            .member("wrap", wrap)
            .member("countWords", words)
            .member("names", names)
            .end_object();
    }
};

void BM_ParseDocument(benchmark::State& state) {
    for (auto _ : state) {
        auto doc = json::Document::parse(kRecordLine);
        // Handing the result to DoNotOptimize keeps the compiler from dropping a parse whose value
        // is otherwise unused.
        benchmark::DoNotOptimize(doc.ok());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordLine.size()));
}
BENCHMARK(BM_ParseDocument);

void BM_ParseValue(benchmark::State& state) {
    for (auto _ : state) {
        auto v = json::parse(kRecordLine);
        benchmark::DoNotOptimize(v.ok());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordLine.size()));
}
BENCHMARK(BM_ParseValue);

void BM_WriteValue(benchmark::State& state) {
    // Parsed once, ahead of the loop, so only writing is timed. The dereference relies on the
    // literal being valid JSON.
    json::Value v = *json::parse(kRecordLine);
    std::string out;
    for (auto _ : state) {
        // Without clearing, each text would be appended to the last one and the size used for the
        // byte rate would grow with the iterations.
        out.clear();
        json::append(out, v);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteValue);

void BM_ReadRecordFromText(benchmark::State& state) {
    // The input comes from the writer, so this benchmark follows any change to the fields of
    // Profile without a second literal.
    const std::string text = json::to_text(Profile{});
    for (auto _ : state) {
        auto p = json::from_text<Profile>(text);
        benchmark::DoNotOptimize(p.ok());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecordFromText);

void BM_WriteRecordText(benchmark::State& state) {
    Profile p;
    std::string out;
    for (auto _ : state) {
        out.clear();
        // A new Writer for each iteration, as each one produces a complete text from its
        // beginning.
        json::Writer w(out);
        json::write(w, p);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteRecordText);

// Counterpart of BM_WriteRecordText: the record first becomes a value tree and then a new string,
// so the time includes building and freeing both.
void BM_WriteRecordViaTree(benchmark::State& state) {
    Profile p;
    // Keeps the size beyond the loop, since the string itself ends with each iteration.
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = json::to_string(json::to_value(p));
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteRecordViaTree);

}  // namespace

BENCHMARK_MAIN();
