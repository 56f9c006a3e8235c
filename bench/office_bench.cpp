// The word-processing reader over generated files: a DOCX with 8 MiB of
// styled paragraphs in document.xml (gap layout), the same text as ODT, a
// 4 MiB RTF, and the DOCX word count. Throughput is of the uncompressed XML
// (DOCX, ODT) or the file (RTF). After the benchmarks the same files go
// through docx2txt, odt2txt and unrtf, when installed, for comparison.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control.h"
#include "office.h"
#include "rtf.h"
#include "support/office_writer.h"
#include "support/temp_dir.h"
#include "support/tool_output.h"

namespace {

using namespace quillmere;

// A lower bound: the loop that builds the paragraphs stops after the first one that reaches
// 8,388,608 bytes. The ODT text gets the same number of paragraphs, not the same number of bytes.
constexpr std::size_t kXmlBytes = 8u << 20;
constexpr std::size_t kRtfBytes = 4u << 20;

// The builders pick from this list with `% 3`, so that divisor has to change together with the
// number of sentences.
const char* const kSentences[] = {
    "The transfer list records every box that left the records centre during the spring review.",
    "Folders were counted twice, once at packing and once on arrival, and the totals agreed.",
    "Each series keeps its original order; loose papers were sleeved and numbered in pencil.",
};

// Each benchmark takes one control before its loop, so the 3600 seconds are given to all its
// iterations together, not to each one.
control::WorkControl work() {
    control::ScanControl scan("bench");
    return control::WorkControl(scan, control::Duration::from_secs(3600));
}

// The generated files with the byte counts their throughput is based on. The paths lie inside
// `dir`, so they are useful only while this object lives.
struct Files {
    testing::TempDir dir;
    std::filesystem::path docx, odt, rtf;
    std::size_t docx_xml = 0, odt_xml = 0, rtf_bytes = 0;
    std::string rtf_text;

    Files() {
        std::string body, text;
        // Only the DOCX body is tested against the limit; the ODT text grows in step, so paragraph
        // i carries the same words in both files.
        for (std::size_t i = 0; body.size() < kXmlBytes; ++i) {
            const std::string sentence = kSentences[i % 3];
            // Style and sentence alternate at different periods, 2 and 3, so the pattern repeats
            // every six paragraphs: item 0 is Quote with sentence 0, item 1 Body with sentence 1,
            // item 3 Body with sentence 0 again.
            body += "<w:p><w:pPr><w:pStyle w:val=\"" + std::string(i % 2 ? "Body" : "Quote") +
                    "\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>Item " + std::to_string(i) +
                    ".</w:t></w:r><w:r><w:t xml:space=\"preserve\"> " + sentence + "</w:t></w:r><w:r><w:tab/><w:t>" +
                    sentence + "</w:t></w:r></w:p>";
            text += "<text:p text:style-name=\"P" + std::to_string(i % 2) + "\"><text:span>Item " + std::to_string(i) +
                    ".</text:span> " + sentence + "<text:tab/>" + sentence + "</text:p>";
        }
        // The section properties close the body. In twips, the text width is 12240 - 1440 - 1440 =
        // 9360, or 6.5 inches, and the text height 15840 - 2880 = 12960, or 9 inches.
        body +=
            "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/><w:pgMar w:left=\"1440\" w:right=\"1440\" w:top=\"1440\" "
            "w:bottom=\"1440\" w:gutter=\"0\"/></w:sectPr>";
        // Spacing has to be resolved through three levels. Body sets only `before` (120), so its
        // `after` of 160 comes from the document defaults and its line value of 240 from Normal;
        // Quote overrides both `before` and `after` with 240.
        const std::string styles =
            "<w:docDefaults><w:pPrDefault><w:pPr><w:spacing w:after=\"160\"/></w:pPr></w:pPrDefault></w:docDefaults>"
            "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:pPr><w:spacing w:line=\"240\"/>"
            "</w:pPr><w:rPr><w:sz w:val=\"22\"/></w:rPr></w:style>"
            "<w:style w:type=\"paragraph\" w:styleId=\"Body\"><w:basedOn w:val=\"Normal\"/><w:pPr><w:spacing "
            "w:before=\"120\"/></w:pPr></w:style>"
            "<w:style w:type=\"paragraph\" w:styleId=\"Quote\"><w:basedOn w:val=\"Normal\"/><w:pPr><w:spacing "
            "w:before=\"240\" w:after=\"240\"/></w:pPr></w:style>";
        // Taken after the section properties were appended, so they are counted; the styles and
        // the package around the body are not.
        docx_xml = body.size();
        odt_xml = text.size();
        docx = dir.write("bench.docx", testing::docx({.body = body, .styles = styles}));
        odt = dir.write("bench.odt", testing::odt(text));

        rtf_text = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Helvetica;}}\n";
        // One round adds about 230 bytes, so stopping 300 short of the limit keeps the finished
        // file, closing brace included, below 4 MiB.
        for (std::size_t i = 0; rtf_text.size() < kRtfBytes - 300; ++i) {
            rtf_text += "{\\pard\\f0\\fs24 Item " + std::to_string(i) + ". " + kSentences[i % 3] + "\\par}";
            // `\*` marks a destination that readers may skip, and a bookmark name is not document
            // text. Nearly half the file is therefore input that has to be parsed but yields no
            // words.
            rtf_text += "{\\*\\bkmkstart ";
            rtf_text += kSentences[(i + 1) % 3];
            rtf_text += " }\n";
        }
        // Closes the group opened by the `{\rtf1` header.
        rtf_text += "}";
        rtf_bytes = rtf_text.size();
        rtf = dir.write("bench.rtf", rtf_text);
    }
};

// Built on the first call and then shared by the benchmarks and main, so the library can call a
// benchmark function repeatedly without generating the files again.
const Files& bench_files() {
    static const Files f;
    return f;
}

// One file through the reader's entry; `version` is the method version it must get.
void BM_Measure(benchmark::State& state, const std::filesystem::path Files::*file, std::size_t Files::*bytes,
                std::string_view version) {
    // Fetched before the loop, which keeps file generation out of the timing. The registrations
    // pass pointers to members because they run at program start, before any Files object exists;
    // `f.*file` turns them into a path here.
    const Files& f = bench_files();
    const pages::TextProfile profile;
    const auto w = work();
    for (auto _ : state) {
        auto outcome = office::count_controlled(f.*file, w, profile);
        // A count made by another method also fails the run, so a file that leaves its expected
        // route shows up as an error and not as a change in speed.
        if (!outcome.page_count || outcome.page_count->method_version != version) {
            state.SkipWithError(outcome.messages.empty() ? "unexpected method version" : outcome.messages[0].c_str());
        }
        benchmark::DoNotOptimize(outcome);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (f.*bytes)));
}
// Only the DOCX is expected to report the gap version; ODT and RTF have to report the profile
// version.
BENCHMARK_CAPTURE(BM_Measure, DocxGapLayout, &Files::docx, &Files::docx_xml, office::kVersionGaps)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Measure, Odt, &Files::odt, &Files::odt_xml, office::kVersionProfile)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Measure, RtfFile, &Files::rtf, &Files::rtf_bytes, office::kVersionProfile)
    ->Unit(benchmark::kMillisecond);

// Works on the RTF text already in memory, so unlike the RtfFile run it includes no file reading.
void BM_RtfExtract(benchmark::State& state) {
    const Files& f = bench_files();
    const auto w = work();
    for (auto _ : state) {
        auto body = office::rtf::extract(f.rtf_text, w);
        if (!body) state.SkipWithError(body.error().message.c_str());
        benchmark::DoNotOptimize(body);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.rtf_bytes));
}
BENCHMARK(BM_RtfExtract)->Unit(benchmark::kMillisecond);

void BM_DocxBodyWords(benchmark::State& state) {
    const Files& f = bench_files();
    const auto w = work();
    for (auto _ : state) {
        auto words = office::body_words(f.docx, w);
        if (!words) state.SkipWithError(words.error().message.c_str());
        benchmark::DoNotOptimize(words);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.docx_xml));
}
BENCHMARK(BM_DocxBodyWords)->Unit(benchmark::kMillisecond);

using testing::time_tool;

}  // namespace

// Written out in place of BENCHMARK_MAIN because the comparison with the external tools has to
// follow the benchmarks.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // If a filter excluded every benchmark that uses the files, they are generated here.
    const Files& f = bench_files();
    std::printf("\nThe same files through independent extractors (one run each):\n");
    // The single quotes keep a path containing spaces as one shell argument; the final `-` sends
    // the text to standard output.
    time_tool("docx2txt", "docx2txt '" + f.docx.string() + "' -");
    time_tool("odt2txt", "odt2txt '" + f.odt.string() + "'");
    time_tool("unrtf", "unrtf --text '" + f.rtf.string() + "'");
    return 0;
}
