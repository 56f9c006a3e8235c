// Text-layout readers over a few MiB: source text (pages and words, from a
// file and in memory), a CSV table, and an EML message.
#include <benchmark/benchmark.h>

#include <string>

#include "control.h"
#include "delimited.h"
#include "email.h"
#include "support/temp_dir.h"
#include "text.h"

namespace {

using namespace quillmere;

// Feeds generated documents of a few MiB to the text, delimited and email readers and reports
// bytes per second. Each benchmark prepares its input and a work control first, then repeats one
// reader call in the timed loop. The file-based ones write to a temporary directory that lives as
// long as the benchmark function. Where the status is checked, a result other than Ok marks the
// run as an error instead of letting a refused input pass as a speed.
constexpr std::size_t kTextBytes = 4u << 20;

// Appends whole copies until the length reaches bytes, so the result can overshoot by up to one
// byte less than a piece: 10 bytes of a 4-byte piece give 12. The reserve covers that overshoot.
// The piece must not be empty, or the loop would not end.
std::string repeat(std::string_view piece, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + piece.size());
    while (text.size() < bytes) text += piece;
    return text;
}

const std::string& source_text() {
    // A hex escape takes in every hex digit that follows it, so the character after one must not
    // be 0-9 or a-f. Here a space or the "v" ends each run; other text may need the literal split.
    static const std::string text = repeat(
        "int main(int argc, char** argv) {  // the entry point of the program\n"
        "\tfor (int i = 0; i < argc; ++i) printf(\"%s\\n\", argv[i]);\n"
        "\treturn 0;  /* caf\xc3\xa9 na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e */\n}\n\n"
        "The quick brown fox jumps over the lazy dog, and then it runs far away into the hills where nobody "
        "can ever find it again, not even with a map.\n",
        kTextBytes);
    return text;
}

control::WorkControl work() {
    // A deadline far ahead, as in a scan: every stop test reads the clock.
    control::ScanControl scan("bench");
    return control::WorkControl(scan, control::Duration::from_secs(3600));
}

void BM_SourceTextPagesAndWords(benchmark::State& state) {
    testing::TempDir dir;
    const auto path = dir.write("source.txt", source_text());
    const pages::TextProfile profile;
    const auto w = work();
    for (auto _ : state) {
        // The last argument turns word counting on. The next benchmark passes false over the same
        // text, so the gap between the two is the cost of the words.
        auto counts = text::source_counts(path, w, profile, true);
        if (counts.outcome.status != scan::Status::Ok) state.SkipWithError("source text not measured");
        benchmark::DoNotOptimize(counts);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source_text().size()));
}
BENCHMARK(BM_SourceTextPagesAndWords)->Unit(benchmark::kMillisecond);

void BM_SourceTextPagesOnly(benchmark::State& state) {
    testing::TempDir dir;
    const auto path = dir.write("source.txt", source_text());
    const pages::TextProfile profile;
    const auto w = work();
    for (auto _ : state) benchmark::DoNotOptimize(text::source_counts(path, w, profile, false));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source_text().size()));
}
BENCHMARK(BM_SourceTextPagesOnly)->Unit(benchmark::kMillisecond);

void BM_Paginate(benchmark::State& state) {
    const pages::TextProfile profile;
    const auto w = work();
    // Works on the string in memory, so the figure leaves out opening and reading a file.
    for (auto _ : state) benchmark::DoNotOptimize(text::paginate(source_text(), profile, w));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source_text().size()));
}
BENCHMARK(BM_Paginate)->Unit(benchmark::kMillisecond);

void BM_DelimitedTable(benchmark::State& state) {
    // One piece is 64 bytes and holds two records, with a comma, a line break and a doubled quote
    // inside quoted fields. 3 MiB makes 49,152 copies, or 98,304 records; 4 MiB would make 131,072
    // and pass the limit.
    const std::string csv = repeat("2024-01-05,\"Smith, Jane\",1234.50\r\nnorth,\"multi\nline\",\"q\"\"uote\"\r\n",
                                   3u << 20);  // under the 100,000-record limit
    testing::TempDir dir;
    const auto path = dir.write("table.csv", csv);
    pages::DelimitedProfile profile;
    profile.mode = pages::DelimitedMode::Table;
    const pages::TextProfile text_profile;
    const auto w = work();
    for (auto _ : state) {
        auto o = delimited::count_controlled(path, w, profile, text_profile);
        if (o.status != scan::Status::Ok) state.SkipWithError("table not measured");
        benchmark::DoNotOptimize(o);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * csv.size()));
}
BENCHMARK(BM_DelimitedTable)->Unit(benchmark::kMillisecond);

void BM_EmailMessage(benchmark::State& state) {
    // A multipart message: a 1.5 MiB quoted-printable text body, its HTML
    // alternative and a base64 attachment of 1 MiB.
    const std::string line = "Caf=C3=A9 au lait and a long line of text that wraps around the page once or twice.\n";
    const std::string body = repeat(line, 1536u << 10);
    // The 1 MiB is the encoded size. Each line has 68 characters, a whole number of base64 groups
    // with no padding, so the repeated lines join into one stream, and each decodes to 51 bytes.
    const std::string attachment = repeat("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5\n",
                                          1u << 20);
    // The inner multipart, holding the plain and HTML texts, sits inside the outer one beside the
    // attachment. The delimiter lines must match the boundary parameters, and a blank line must
    // end each part's headers, or the parts would be read as something else.
    const std::string message =
        "From: Ada <ada@example.org>\nTo: Charles <charles@example.org>\nSubject: Notes\n"
        "Date: Sun, 10 Dec 1843 09:00:00 +0000\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=outer\n\n--outer\n"
        "Content-Type: multipart/alternative; boundary=inner\n\n--inner\n"
        "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n" +
        body + "\n--inner\nContent-Type: text/html; charset=utf-8\n\n<p>short</p>\n--inner--\n--outer\n"
               "Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=a.bin\n"
               "Content-Transfer-Encoding: base64\n\n" +
        attachment + "\n--outer--\n";
    testing::TempDir dir;
    const auto path = dir.write("message.eml", message);
    const pages::TextProfile profile;
    const auto w = work();
    for (auto _ : state) {
        auto o = email::count_controlled(path, w, profile);
        if (o.status != scan::Status::Ok) state.SkipWithError("message not measured");
        benchmark::DoNotOptimize(o);
    }
    // Counts the message as stored, with its encodings and headers, not the smaller decoded text.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_EmailMessage)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
