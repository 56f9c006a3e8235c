// Throughput of the presentation reader on generated files of 4,096 slides:
// PPTX and ODP (uncompressed XML per second, inflate included), PPT behind a
// chain of 100 edits (document stream per second) and Keynote (decoded IWA
// per second). Each run reads the whole file through presentation::read;
// for PPTX every part counts (presentation, relationships, slides);
// "slides/s" counts the slides measured.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "presentation.h"
#include "xlsx/package.h"
#include "support/iwa_writer.h"
#include "support/ppt_writer.h"
#include "support/presentation_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace {

using namespace quillmere;

// Shared by all four decks. Each hides the slides with `i % 5 == 4`, that is the 5th, 10th and so
// on: 819 hidden and 3,277 visible.
constexpr int kSlides = 4096;

// A generated deck on disk with the number of bytes one read of it stands for, which differs from
// the file's size on disk.
struct Fixture {
    std::filesystem::path path;
    std::uint64_t bytes = 0;  // what the throughput counts
};

// Created when the first deck is written and shared by all of them; the decks differ in file name.
const testing::TempDir& folder() {
    static const testing::TempDir dir;
    return dir;
}

// Slide text of about 2 KiB, as a few titled text boxes.
std::string pptx_slide_body(int slide) {
    // Six boxes with ids 2 to 7. At 914,400 EMU to the inch, they start one inch apart and are
    // 0.75 inch high, so they do not overlap.
    std::string shapes;
    for (int shape = 0; shape < 6; ++shape)
        shapes += fmt::format(
            R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="Text {}"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>)"
            R"(<p:spPr><a:xfrm><a:off x="457200" y="{}"/><a:ext cx="8229600" cy="685800"/></a:xfrm></p:spPr>)"
            R"(<p:txBody><a:bodyPr/><a:p><a:r><a:rPr lang="en-GB" sz="2400"/><a:t>Slide {} point {}: )"
            R"(quarterly figures and notes</a:t></a:r></a:p></p:txBody></p:sp>)",
            shape + 2, shape, 914400 * shape, slide, shape);
    // Declares the `a` prefix here, while `p` is left to the `p:sld` element that the caller wraps
    // around this fragment. The result is not valid XML by itself.
    return R"(<p:cSld><p:spTree xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main">)" + shapes +
           "</p:spTree></p:cSld>";
}

const Fixture& pptx() {
    static const Fixture fixture = [] {
        testing::PptxDeck deck;
        for (int i = 0; i < kSlides; ++i) {
            // The hidden mark is set twice, in the deck's slide entry and in the part's own XML
            // below, and the two conditions have to agree. Below it starts with a space because it
            // directly follows the quote that ends the namespace.
            deck.slides.push_back(i % 5 == 4 ? R"(show="0")" : "");
            const std::string name = fmt::format("ppt/slides/slide{}.xml", i + 1);
            deck.parts[name] = fmt::format(R"(<p:sld xmlns:p="{}"{}>{}</p:sld>)", deck.main_ns(),
                                           i % 5 == 4 ? R"( show="0")" : "", pptx_slide_body(i));
        }
        // The byte count starts at 0 because it is known only once the finished package has been
        // opened again.
        Fixture f{folder().write("deck.pptx", deck.build()), 0};
        // Every part is XML and every part is read: the presentation, its
        // relationships and the slides.
        auto package = xlsx::package::Package::open_controlled(
            f.path, testing::without_deadline(control::ScanControl("bench")),
            xlsx::package::NameRule::AsciiCaseInsensitive);
        // Adding up the entries of the written package also covers the parts that the deck builder
        // produced by itself.
        for (const auto& entry : package->entries()) f.bytes += entry.size;
        return f;
    }();
    return fixture;
}

const Fixture& odp() {
    static const Fixture fixture = [] {
        testing::OdpDeck deck;
        // Visibility is a property of the page style in ODP, not of the page: `dp1` is the visible
        // style and `dp2` the hidden one, and each page below refers to one of them.
        deck.automatic = testing::odp_drawing_style("dp1") + testing::odp_drawing_style("dp2", "hidden");
        deck.masters = testing::odp_master("Default", "mdp");
        deck.styles_automatic = testing::odp_drawing_style("mdp");
        for (int i = 0; i < kSlides; ++i) {
            std::string frames;
            // The frames are 2 cm high and start at 2, 4, up to 12 cm, so they stack without
            // overlapping.
            for (int frame = 0; frame < 6; ++frame)
                frames += fmt::format(
                    R"(<draw:frame draw:style-name="gr1" svg:x="2cm" svg:y="{}cm" svg:width="24cm" )"
                    R"(svg:height="2cm" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0">)"
                    R"(<draw:text-box><text:p xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">)"
                    R"(Slide {} point {}: quarterly figures and notes</text:p></draw:text-box></draw:frame>)",
                    2 + 2 * frame, i, frame);
            deck.pages += fmt::format(R"(<draw:page draw:name="p{}" draw:style-name="{}" )"
                                      R"(draw:master-page-name="Default">{}</draw:page>)",
                                      i + 1, i % 5 == 4 ? "dp2" : "dp1", frames);
        }
        // Counts the content and style XML only; other members of the package are left out of the
        // throughput.
        Fixture f{folder().write("deck.odp", deck.build()), deck.content().size() + deck.styles().size()};
        return f;
    }();
    return fixture;
}

const Fixture& ppt() {
    static const Fixture fixture = [] {
        testing::PptDeck deck;
        // Together with the first save, 99 later edits make the chain of 100.
        deck.later_edits = 99;
        for (int i = 0; i < kSlides; ++i) {
            testing::PptSlide slide;
            slide.hidden = i % 5 == 4;
            // A drawing container standing for the slide's shapes.
            slide.extra = testing::ppt_record(1036, 15, 0, std::string(512, '\x11'));
            deck.slides.push_back(slide);
        }
        // The document is produced here as well as in build() because only the stream's size is
        // wanted for the throughput, not that of the whole file.
        auto [stream, current] = deck.document();
        Fixture f{folder().write("deck.ppt", deck.build()), stream.size()};
        return f;
    }();
    return fixture;
}

const Fixture& keynote() {
    static const Fixture fixture = [] {
        testing::KeynoteDeck deck;
        for (int i = 0; i < kSlides; ++i) deck.slides.push_back({.hidden = i % 5 == 4});
        testing::KeynotePackage package = deck.package();
        std::uint64_t decoded = 0;
        // Iterates by reference because the new payloads have to end up in `package` before
        // build() runs below; with copies the file would keep the small slides.
        for (auto& [name, objects] : package.parts) {
            for (testing::KeyObject& object : objects) {
                // Slide content the walk passes over.
                if (object.type == 5) object.payload = testing::key_slide().bytes(30, std::string(1024, 'k')).str();
                // Measured after the payload was replaced, so the added 1,024 bytes per slide are
                // included. Objects of every type count, not just slides.
                decoded += testing::iwa_archive(object.identifier, object.type, object.payload, object.versions).size();
            }
        }
        Fixture f{folder().write("deck.key", package.build()), decoded};
        return f;
    }();
    return fixture;
}

// The deck arrives as an argument and is therefore complete before the timing starts.
void run(benchmark::State& state, const Fixture& fixture) {
    const control::WorkControl work = testing::without_deadline(control::ScanControl("bench"));
    std::uint64_t slides = 0;
    for (auto _ : state) {
        auto count = presentation::read(fixture.path, work, {});
        // A failed read ends the run at once, since there is no slide count to add.
        if (!count) {
            state.SkipWithError(count.error().message.c_str());
            return;
        }
        // Relies on each successful read reporting `slides` as an unsigned number. The sum runs
        // over all iterations.
        slides += *count->supporting.get("slides")->as_u64();
        benchmark::DoNotOptimize(count->pages);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture.bytes));
    // kIsRate divides the sum by the elapsed time. If each read reports 4,096 slides, ten
    // iterations give 40,960 slides over the time of all ten.
    state.counters["slides/s"] = benchmark::Counter(static_cast<double>(slides), benchmark::Counter::kIsRate);
    // A plain value for one read, in units of 1,000,000 bytes, and not multiplied by the
    // iterations.
    state.counters["counted_MB"] = static_cast<double>(fixture.bytes) / 1e6;
}

// Each deck is generated when its benchmark first runs, so a filter that selects one format does
// not pay for the other three. Repeated calls by the library reuse the finished file.
void BM_Pptx(benchmark::State& state) { run(state, pptx()); }
void BM_Odp(benchmark::State& state) { run(state, odp()); }
void BM_Ppt(benchmark::State& state) { run(state, ppt()); }
void BM_Keynote(benchmark::State& state) { run(state, keynote()); }

BENCHMARK(BM_Pptx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Odp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ppt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keynote)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
