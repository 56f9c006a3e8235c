// The native entry points, called the way a C caller would.
#include <gtest/gtest.h>
#include <qpdf/Constants.h>
#include <qpdf/QPDFExc.hh>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control.h"
#include "paper_sizes.h"
#include "pdf/governor.h"
#include "pdf/pdf.h"
#include "support/pdf_writer.h"
#include "support/temp_dir.h"

namespace quillmere::testing {
namespace {

using Size = std::pair<double, double>;
using Stop = std::function<int(int phase)>;

struct NativeRun {
    quillmere_pdf_result result{};
    std::string diagnostics;
    std::vector<Size> sizes;
};

int call_stop(void* context, int phase) { return (*static_cast<Stop*>(context))(phase); }

void add_size(void* context, double width, double height) {
    static_cast<std::vector<Size>*>(context)->emplace_back(width, height);
}

NativeRun run_native(const std::filesystem::path& path, const char* password = nullptr, bool walk = true,
                     Stop stop = [](int) { return 0; }, std::size_t capacity = 8192) {
    NativeRun run;
    std::vector<unsigned char> buffer(capacity);
    quillmere_pdf_measure(path.c_str(), password, call_stop, &stop, walk ? add_size : nullptr, &run.sizes,
                          &run.result, buffer.data(), buffer.size());
    run.diagnostics.assign(reinterpret_cast<const char*>(buffer.data()), run.result.diagnostics_length);
    return run;
}

std::filesystem::path fixture(const char* name) {
    return std::filesystem::path(QUILLMERE_SOURCE_DIR) / "tests/fixtures/pdf" / name;
}

// The sanitizer runtime brings its own operator new, which then wins over
// the library's allocation seam.
bool allocation_seam_active() {
    pdf::governor::Operation op(nullptr, nullptr, 0, 1, 1);
    try {
        char* block = new char[pdf::governor::kLargeAllocation];
        asm volatile("" : : "g"(block) : "memory");
        delete[] block;
    } catch (const pdf::governor::Stopped&) {
        return true;
    }
    return false;
}

TEST(PdfNative, PageSizesFollowTheTreeWithInheritanceAndUserUnit) {
    TempDir dir;
    const std::string letter = "/MediaBox [0 0 612 792]";
    // A real of 400 digits, which reads as infinity.
    const std::string huge = "1" + std::string(399, '0') + ".0";
    PdfNode inner = pdf_pages({pdf_page(""), pdf_page("/MediaBox [0 0 100 200]")}, "/MediaBox [0 0 300 400]");
    PdfNode tree = pdf_pages(
        {
            pdf_page(letter + " /UserUnit 2"),        // 1224 x 1584
            pdf_page(letter + " /UserUnit 0"),        // no valid unit
            pdf_page(letter + " /UserUnit /Big"),     // not a number
            pdf_page(letter + " /UserUnit 0.5"),      // 306 x 396
            pdf_page(""),                             // the root's box
            pdf_page("/MediaBox [612 792 0 0]"),      // corners in either order
            pdf_page("/MediaBox [10 20 30]"),         // not a rectangle
            pdf_page("/MediaBox [0 0 (a) 9]"),        // not a rectangle
            pdf_page("/MediaBox null"),               // null: the root's box
            inner,                                    // inherits from the nearest ancestor
            pdf_page("/MediaBox [" + huge + " 0 " + huge + " 792]"),  // no finite width
            pdf_page("/MediaBox [0 0 0 792] /UserUnit " + huge),      // no finite height either
            pdf_page("/MediaBox [0 0 612 " + huge + "]"),             // a finite width alone
        },
        "/MediaBox [0 0 595 842]");
    NativeRun run = run_native(dir.write("tree.pdf", pdf_document(tree)));
    EXPECT_EQ(run.result.status, QUILLMERE_PDF_COUNTED) << run.diagnostics;
    EXPECT_EQ(run.result.pages, 14u);
    EXPECT_EQ(run.sizes, (std::vector<Size>{{1224, 1584}, {0, 0}, {0, 0}, {306, 396}, {595, 842}, {612, 792},
                                            {0, 0}, {0, 0}, {595, 842}, {300, 400}, {100, 200}, {0, 0}, {0, 0},
                                            {0, 0}}));

    // Without any box in the tree a page is reported as 0 x 0.
    run = run_native(dir.write("bare.pdf", pdf_document(pdf_pages({pdf_page("")}))));
    EXPECT_EQ(run.sizes, (std::vector<Size>{{0, 0}}));
}

TEST(PdfNative, ACycleIsDamageAPageListedTwiceIsProvisionalAndDeepTreesStopAt128Levels) {
    TempDir dir;
    // The second kid of the /Pages node is the node itself: the walk stops
    // there, after the page it has met.
    PdfWriter writer;
    const int catalog = writer.reserve();
    const int pages = writer.reserve();
    const int page = writer.reserve();
    writer.set(catalog, "<< /Type /Catalog /Pages 2 0 R >>");
    writer.set(pages, "<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 1 /MediaBox [0 0 612 792] >>");
    writer.set(page, "<< /Type /Page /Parent 2 0 R >>");
    NativeRun run = run_native(dir.write("cycle.pdf", writer.build(catalog)));
    EXPECT_EQ(run.result.status, QUILLMERE_PDF_DAMAGED) << run.diagnostics;
    EXPECT_EQ(run.result.pages, 0u);
    EXPECT_EQ(run.diagnostics, pdf::kPageTreeCycle);
    EXPECT_EQ(run.sizes, (std::vector<Size>{{612, 792}}));

    // A page listed twice is no cycle: it is reported each time it is met,
    // also after the walk has given its object back, and the file is
    // provisional. A kid that is an integer (here the place the first page
    // takes among those given back) is no page, and says so.
    PdfWriter twice;
    twice.add("<< /Type /Catalog /Pages 2 0 R >>");
    twice.add("<< /Type /Pages /Kids [3 0 R 4 0 R 3 0 R 5 0 R] /Count 3 /MediaBox [0 0 612 792] >>");
    twice.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 200] >>");
    twice.add("<< /Type /Page /Parent 2 0 R >>");
    twice.add("0");
    run = run_native(dir.write("twice.pdf", twice.build(1)));
    EXPECT_EQ(run.result.status, QUILLMERE_PDF_COUNTED_WITH_WARNINGS) << run.diagnostics;
    EXPECT_EQ(run.result.pages, 3u);
    EXPECT_EQ(run.diagnostics, std::string(pdf::kPageRepeated) + "\n" + std::string(pdf::kKidsPassedOver));
    EXPECT_EQ(run.sizes, (std::vector<Size>{{100, 200}, {612, 792}, {100, 200}}));

    // A chain of 130 /Pages nodes, each with one page and the next node: the
    // kids of the first 128 levels are visited, those of the 129th are not,
    // and the declared count stands, provisionally.
    PdfNode chain = pdf_pages({pdf_page()});
    for (int level = 0; level < 129; ++level) chain = pdf_pages({pdf_page(), chain});
    run = run_native(dir.write("deep.pdf", pdf_document(chain)));
    EXPECT_EQ(run.result.status, QUILLMERE_PDF_COUNTED_WITH_WARNINGS) << run.diagnostics;
    EXPECT_EQ(run.result.pages, 130u);
    EXPECT_EQ(run.sizes.size(), 128u);
    EXPECT_EQ(run.diagnostics, std::string(pdf::kPageTreeTooDeep) + "128 levels");
}

// A count that is not a non-negative integer is no figure: without a walk it
// is damage; a whole walk that finds pages gives them, provisionally.
TEST(PdfNative, TheDeclaredCountMustBeANonNegativeInteger) {
    struct Case {
        const char* name;
        PdfNode tree;
        std::uint32_t status;
        std::uint64_t pages;
        std::string message;
        std::uint32_t unwalked;  // the status without the walk
    };
    auto with_count = [](std::optional<std::string> count, bool omit = false) {
        PdfNode node = pdf_pages({pdf_page(), pdf_page()});
        node.count = std::move(count);
        node.omit_count = omit;
        return node;
    };
    PdfNode empty_without_count = pdf_pages({});
    empty_without_count.omit_count = true;
    const std::string missing(pdf::kMissingCount);
    const std::vector<Case> cases = {
        {"counted", with_count(std::nullopt), QUILLMERE_PDF_COUNTED, 2, "", QUILLMERE_PDF_COUNTED},
        {"declared zero", with_count("0"), QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 2,
         std::string(pdf::kCountDisagrees) + "2 pages found)", QUILLMERE_PDF_COUNTED},
        {"declared more than present", with_count("7"), QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 2,
         std::string(pdf::kCountDisagrees) + "2 pages found)", QUILLMERE_PDF_DAMAGED},
        {"negative", with_count("-1"), QUILLMERE_PDF_DAMAGED, 0, std::string(pdf::kNegativeCount),
         QUILLMERE_PDF_DAMAGED},
        {"missing", with_count(std::nullopt, true), QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 2, missing,
         QUILLMERE_PDF_DAMAGED},
        {"real", with_count("2.0"), QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 2, missing, QUILLMERE_PDF_DAMAGED},
        {"string", with_count("(2)"), QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 2, missing, QUILLMERE_PDF_DAMAGED},
        {"null", with_count("null"), QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 2, missing, QUILLMERE_PDF_DAMAGED},
        {"missing over no page", empty_without_count, QUILLMERE_PDF_DAMAGED, 0, missing, QUILLMERE_PDF_DAMAGED},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write("count.pdf", pdf_document(c.tree));
        NativeRun run = run_native(path);
        EXPECT_EQ(run.result.status, c.status);
        EXPECT_EQ(run.result.pages, c.pages);
        EXPECT_EQ(run.diagnostics, c.message);
        NativeRun unwalked = run_native(path, nullptr, false);
        EXPECT_EQ(unwalked.result.status, c.unwalked) << unwalked.diagnostics;
    }

    // The catalogue's /Pages is not a dictionary.
    PdfWriter writer;
    const int catalog = writer.add("<< /Type /Catalog /Pages 2 0 R >>");
    writer.add("42");
    NativeRun run = run_native(dir.write("pages.pdf", writer.build(catalog)));
    EXPECT_EQ(run.result.status, QUILLMERE_PDF_DAMAGED);
    EXPECT_EQ(run.diagnostics, pdf::kMissingCount);
}

TEST(PdfNative, BrokenAndUnreadableFilesGetTheirStatus) {
    TempDir dir;
    const std::string good = pdf_simple(5);
    const auto truncated = dir.write("truncated.pdf", good.substr(0, good.size() / 2));
    const auto garbage = dir.write("garbage.pdf", std::string(3000, '\x9c'));
    const auto empty = dir.write("empty.pdf", "");
    const auto folder = dir.path() / "folder.pdf";
    std::filesystem::create_directory(folder);
    const auto link = dir.path() / "link.pdf";
    std::filesystem::create_symlink(dir.write("target.pdf", good), link);
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::uint32_t status;
        std::uint64_t pages;
        std::string diagnostic_part;
    };
    const std::vector<Case> cases = {
        {"wrong offsets", dir.write("wrong.pdf", pdf_simple(5, "[0 0 612 792]", {.xref = PdfXref::WrongOffsets})),
         QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 5, "file is damaged"},
        {"no cross-reference table", dir.write("missing.pdf", pdf_simple(5, "[0 0 612 792]", {.xref = PdfXref::Missing})),
         QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 5, "reconstruct"},
        {"cross-reference stream", dir.write("stream.pdf", pdf_simple(5, "[0 0 612 792]", {.xref = PdfXref::Stream})),
         QUILLMERE_PDF_COUNTED, 5, ""},
        {"object streams", fixture("object-streams.pdf"), QUILLMERE_PDF_COUNTED, 5, ""},
        {"truncated", truncated, QUILLMERE_PDF_DAMAGED, 0, "unable to find trailer dictionary"},
        {"garbage", garbage, QUILLMERE_PDF_DAMAGED, 0, "unable to find trailer dictionary"},
        {"empty", empty, QUILLMERE_PDF_DAMAGED, 0, "unable to find trailer dictionary"},
        {"absent", dir.path() / "absent.pdf", QUILLMERE_PDF_SYSTEM_ERROR, 0, "open: No such file or directory"},
        {"folder", folder, QUILLMERE_PDF_SYSTEM_ERROR, 0, "Not a regular file"},
        {"symbolic link", link, QUILLMERE_PDF_SYSTEM_ERROR, 0, "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeRun run = run_native(c.path);
        EXPECT_EQ(run.result.status, c.status) << run.diagnostics;
        EXPECT_EQ(run.result.pages, c.pages);
        if (c.diagnostic_part.empty()) {
            EXPECT_EQ(run.diagnostics, "");
        } else {
            EXPECT_NE(run.diagnostics.find(c.diagnostic_part), std::string::npos) << run.diagnostics;
        }
        EXPECT_EQ(run.diagnostics.find(dir.path().string()), std::string::npos) << run.diagnostics;
        // The count never depends on whether the page tree is walked.
        NativeRun count_only = run_native(c.path, nullptr, false);
        EXPECT_EQ(count_only.result.status, run.result.status);
        EXPECT_EQ(count_only.result.pages, run.result.pages);
        EXPECT_TRUE(count_only.sizes.empty());
    }
}

TEST(PdfNative, EveryOutcomeClosesTheFile) {
    auto open_descriptors = [] {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.exists() ? 1 : 0;
        return n;
    };
    TempDir dir;
    const auto plain = dir.write("plain.pdf", pdf_simple(2));
    const auto damaged = dir.write("damaged.pdf", "%PDF-1.7\n1 0 obj\n<<");
    const std::size_t before = open_descriptors();
    for (int round = 0; round < 20; ++round) {
        run_native(plain);
        run_native(damaged);
        run_native(fixture("encrypted-aes256.pdf"), "wrong");
        run_native(plain, nullptr, true, [](int phase) { return phase == pdf::governor::kEntryPhase ? 5 : 0; });
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(PdfNative, PasswordsOpenEncryptedFilesAndNeverShowInDiagnostics) {
    const auto encrypted = fixture("encrypted-aes256.pdf");
    struct Case {
        const char* password;
        std::uint32_t status;
        std::uint64_t pages;
    };
    for (const Case& c : std::vector<Case>{{"user-secret", QUILLMERE_PDF_COUNTED, 2},
                                           {"owner-secret", QUILLMERE_PDF_COUNTED, 2},
                                           {"wrong", QUILLMERE_PDF_PASSWORD_REQUIRED, 0},
                                           {"", QUILLMERE_PDF_PASSWORD_REQUIRED, 0},
                                           {nullptr, QUILLMERE_PDF_PASSWORD_REQUIRED, 0}}) {
        SCOPED_TRACE(c.password ? c.password : "(none)");
        NativeRun run = run_native(encrypted, c.password);
        EXPECT_EQ(run.result.status, c.status) << run.diagnostics;
        EXPECT_EQ(run.result.pages, c.pages);
        if (c.status == QUILLMERE_PDF_PASSWORD_REQUIRED) {
            EXPECT_NE(run.diagnostics.find("invalid password"), std::string::npos) << run.diagnostics;
        }
    }

    // A password that is part of a message is redacted before anything is
    // written, even where the buffer cuts.
    TempDir dir;
    const auto wrong = dir.write("report.pdf", pdf_simple(2, "[0 0 612 792]", {.xref = PdfXref::WrongOffsets}));
    NativeRun run = run_native(wrong, "damaged");
    EXPECT_EQ(run.result.status, QUILLMERE_PDF_COUNTED_WITH_WARNINGS);
    EXPECT_EQ(run.diagnostics.find("damaged"), std::string::npos) << run.diagnostics;
    EXPECT_EQ(run.diagnostics.rfind("file is [redacted]\n", 0), 0u) << run.diagnostics;
    const std::size_t at = std::string_view("file is ").size();
    for (std::size_t capacity = at + 1; capacity < at + 7; ++capacity) {
        NativeRun cut = run_native(wrong, "damaged", true, [](int) { return 0; }, capacity);
        EXPECT_EQ(cut.result.truncated, 1u);
        EXPECT_EQ(cut.diagnostics.find("dama"), std::string::npos) << cut.diagnostics;
    }
}

TEST(PdfNative, DiagnosticsAreCutAtTheCapacity) {
    TempDir dir;
    const auto wrong = dir.write("wrong.pdf", pdf_simple(3, "[0 0 612 792]", {.xref = PdfXref::WrongOffsets}));
    NativeRun full = run_native(wrong);
    ASSERT_GT(full.diagnostics.size(), 10u);
    EXPECT_EQ(full.result.truncated, 0u);
    EXPECT_NE(full.diagnostics.find('\n'), std::string::npos);  // one warning per line

    NativeRun cut = run_native(wrong, nullptr, true, [](int) { return 0; }, 10);
    EXPECT_EQ(cut.result.diagnostics_length, 10u);
    EXPECT_EQ(cut.result.truncated, 1u);
    EXPECT_EQ(cut.diagnostics, full.diagnostics.substr(0, 10));
    EXPECT_EQ(cut.result.status, full.result.status);
    EXPECT_EQ(cut.result.pages, 3u);

    NativeRun none = run_native(wrong, nullptr, true, [](int) { return 0; }, 0);
    EXPECT_EQ(none.result.diagnostics_length, 0u);
    EXPECT_EQ(none.result.truncated, 1u);
    EXPECT_EQ(none.result.pages, 3u);
}

TEST(PdfNative, TheSixtyFourthWarningStopsTheOperation) {
    // Every page object carries a stray token, which qpdf warns about when
    // the walk reads it; the count alone never reads the pages.
    std::vector<PdfNode> kids(80, pdf_page("/MediaBox [0 0 612 792] }"));
    TempDir dir;
    const auto noisy = dir.write("noisy.pdf", pdf_document(pdf_pages(kids)));
    NativeRun walked = run_native(noisy);
    EXPECT_EQ(walked.result.status, QUILLMERE_PDF_RESOURCE_LIMIT);
    EXPECT_EQ(walked.result.pages, 0u);
    EXPECT_EQ(walked.diagnostics, pdf::kStoppedMessage);

    NativeRun counted = run_native(noisy, nullptr, false);
    EXPECT_EQ(counted.result.status, QUILLMERE_PDF_COUNTED);
    EXPECT_EQ(counted.result.pages, 80u);
}

TEST(PdfNative, AStopAtAnyPointEndsTheOperation) {
    TempDir dir;
    struct Case {
        const char* name;
        std::filesystem::path path;
        const char* password;
    };
    const std::vector<Case> cases = {
        {"plain", dir.write("plain.pdf", pdf_simple(2)), nullptr},
        {"recovered", dir.write("wrong.pdf", pdf_simple(2, "[0 0 612 792]", {.xref = PdfXref::WrongOffsets})), nullptr},
        {"cross-reference stream", dir.write("stream.pdf", pdf_simple(2, "[0 0 612 792]", {.xref = PdfXref::Stream})),
         nullptr},
        {"object streams", fixture("object-streams.pdf"), nullptr},
        {"encrypted", fixture("encrypted-aes256.pdf"), "user-secret"},
        {"wrong password", fixture("encrypted-aes256.pdf"), "wrong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t calls = 0;
        NativeRun complete = run_native(c.path, c.password, true, [&](int) { return ++calls, 0; });
        ASSERT_GT(calls, 10u);
        // Stopping at call k: qpdf's own handlers must let the stop through
        // wherever it is raised, including inside its recovery.
        for (std::size_t k = 1; k <= calls; ++k) {
            std::size_t n = 0;
            NativeRun run = run_native(c.path, c.password, true, [&](int) { return ++n == k ? 5 : 0; });
            ASSERT_EQ(run.result.status, QUILLMERE_PDF_CANCELLED) << "stop at call " << k << ": " << run.diagnostics;
            ASSERT_EQ(run.result.pages, 0u);
            ASSERT_TRUE(run.diagnostics == pdf::kCancelledMessage || run.diagnostics == pdf::kGovernorStopped)
                << run.diagnostics;
        }
        EXPECT_NE(complete.result.status, QUILLMERE_PDF_CANCELLED);
    }
}

TEST(PdfNative, AStopBeforeTheGateNeedsNoGate) {
    TempDir dir;
    std::vector<int> phases;
    NativeRun run = run_native(dir.write("a.pdf", pdf_simple(1)), nullptr, true, [&](int phase) {
        phases.push_back(phase);
        return 6;
    });
    EXPECT_EQ(run.result.status, QUILLMERE_PDF_DEADLINE_EXCEEDED);
    EXPECT_EQ(run.diagnostics, pdf::kDeadlineMessage);
    EXPECT_EQ(phases, std::vector<int>{pdf::governor::kGatePhase});

    // The C entry point checks its arguments instead of dereferencing them.
    quillmere_pdf_result result{};
    unsigned char buffer[64];
    quillmere_pdf_count(nullptr, call_stop, nullptr, &result, buffer, sizeof buffer);
    EXPECT_EQ(result.status, QUILLMERE_PDF_UNEXPECTED);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), result.diagnostics_length), pdf::kInvalidCall);
}

TEST(PdfNative, AWaitingCallerCanBeCancelledWithoutTheGate) {
    TempDir dir;
    const auto path = dir.write("a.pdf", pdf_simple(2));
    std::mutex mutex;
    std::condition_variable changed;
    bool first_inside = false;
    bool second_done = false;

    NativeRun first;
    std::thread holder([&] {
        first = run_native(path, nullptr, true, [&](int phase) {
            std::unique_lock<std::mutex> lock(mutex);
            if (phase == pdf::governor::kEntryPhase && !first_inside) {
                first_inside = true;
                changed.notify_all();
                changed.wait(lock, [&] { return second_done; });
            }
            return 0;
        });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return first_inside; });
    }
    // Call 1 is the test before the gate; call 2 is the first poll while
    // waiting for it, and cancels.
    std::vector<int> phases;
    NativeRun second = run_native(path, nullptr, true, [&](int phase) {
        phases.push_back(phase);
        return phases.size() == 2 ? 5 : 0;
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        second_done = true;
    }
    changed.notify_all();
    holder.join();

    EXPECT_EQ(second.result.status, QUILLMERE_PDF_CANCELLED);
    EXPECT_EQ(second.diagnostics, pdf::kCancelledMessage);
    EXPECT_EQ(phases, (std::vector<int>{pdf::governor::kGatePhase, pdf::governor::kGatePhase}));
    EXPECT_EQ(first.result.status, QUILLMERE_PDF_COUNTED);
    EXPECT_EQ(first.result.pages, 2u);
}

TEST(PdfNative, LargeAllocationsAreGoverned) {
    if (!allocation_seam_active()) GTEST_SKIP() << "the sanitizer runtime replaces operator new in this build";
    TempDir dir;
    // A cross-reference stream that inflates to far more than it needs.
    auto inflating = [&](const char* name, std::size_t padding) {
        return dir.write(name, pdf_simple(2, "[0 0 612 792]", {.xref = PdfXref::Stream, .xref_stream_padding = padding}));
    };
    const auto megabyte = inflating("one.pdf", 1 << 20);
    NativeRun polite = run_native(megabyte);
    EXPECT_EQ(polite.result.status, QUILLMERE_PDF_COUNTED_WITH_WARNINGS) << polite.diagnostics;

    // The buffer hook polls the caller with its own phase.
    NativeRun stopped = run_native(megabyte, nullptr, true,
                                   [](int phase) { return phase == pdf::governor::kBufferPhase ? 5 : 0; });
    EXPECT_EQ(stopped.result.status, QUILLMERE_PDF_CANCELLED);
    EXPECT_EQ(stopped.diagnostics, pdf::kGovernorStopped);

    // 64 MiB of zeros, a few kilobytes on disk: refused at the buffer budget.
    NativeRun bomb = run_native(inflating("bomb.pdf", 64u << 20));
    EXPECT_EQ(bomb.result.status, QUILLMERE_PDF_RESOURCE_LIMIT);
    EXPECT_EQ(bomb.result.pages, 0u);
    EXPECT_EQ(bomb.diagnostics, pdf::kGovernorLimit);
}

NativeRun run_holding(std::uint64_t hold_budget, const std::filesystem::path& path,
                      quillmere_pdf_page_size_callback page_size, void* sizes) {
    NativeRun run;
    std::vector<unsigned char> buffer(8192);
    Stop go_on = [](int) { return 0; };
    pdf::measure_native(hold_budget, path.c_str(), nullptr, call_stop, &go_on, page_size, sizes, &run.result,
                        buffer.data(), buffer.size());
    run.diagnostics.assign(reinterpret_cast<const char*>(buffer.data()), run.result.diagnostics_length);
    return run;
}

// The page-size callback of a caller that keeps 9 MiB (in blocks too small
// to be charged as buffers) once it has seen three pages.
struct Hoarder {
    std::vector<Size> sizes;
    std::vector<std::unique_ptr<char[]>> kept;

    static void add(void* context, double width, double height) {
        auto* self = static_cast<Hoarder*>(context);
        self->sizes.emplace_back(width, height);
        if (self->sizes.size() != 3) return;
        for (int i = 0; i < 72; ++i) {
            self->kept.push_back(std::make_unique<char[]>(128 * 1024));
            asm volatile("" : : "g"(self->kept.back().get()) : "memory");
        }
    }
};

TEST(PdfNative, WhatAnOperationHoldsIsBounded) {
    if (!allocation_seam_active()) GTEST_SKIP() << "the sanitizer runtime replaces operator new in this build";
    TempDir dir;
    const auto ten = dir.write("ten.pdf", pdf_simple(10));

    // Opening alone holds more than 4096 bytes: the file ends at the limit.
    std::vector<Size> sizes;
    NativeRun opening = run_holding(4096, ten, add_size, &sizes);
    EXPECT_EQ(opening.result.status, QUILLMERE_PDF_RESOURCE_LIMIT);
    EXPECT_EQ(opening.result.pages, 0u);
    EXPECT_EQ(opening.diagnostics, std::string(pdf::kMemoryLimit) + "4096 bytes");
    EXPECT_TRUE(sizes.empty());

    // Passing the limit during the walk ends only the walk: the declared
    // count stays, with the sizes reported so far, but no walk checked it.
    Hoarder hoarder;
    NativeRun walked = run_holding(8u << 20, ten, Hoarder::add, &hoarder);
    EXPECT_EQ(walked.result.status, QUILLMERE_PDF_COUNTED_WITH_WARNINGS);
    EXPECT_EQ(walked.result.pages, 10u);
    EXPECT_EQ(hoarder.sizes.size(), 3u);
    EXPECT_EQ(walked.diagnostics, std::string(pdf::kWalkMemoryLimit) + "8 MiB after 3 pages");

    // The walk gives every page back once its size is reported: a plain
    // tree of 20,000 pages, which takes about 7 MiB to open and which qpdf
    // would keep at about 1 KB more a page once walked, is walked whole
    // within 10 MiB.
    const auto many = dir.path() / "many.pdf";
    ASSERT_TRUE(write_pdf_flat(many, 20000, "[0 0 612 792]", true));
    sizes.clear();
    NativeRun whole = run_holding(10u << 20, many, add_size, &sizes);
    EXPECT_EQ(whole.result.status, QUILLMERE_PDF_COUNTED) << whole.diagnostics;
    EXPECT_EQ(whole.result.pages, 20000u);
    EXPECT_EQ(sizes.size(), 20000u);
    EXPECT_EQ(whole.diagnostics, "");
}

// The engine's read may hold a quarter of the budget the scan's memory
// monitor watches. Kids that each cost megabytes to reach (qpdf keeps every
// object of an object stream it opens) end the walk there, before any page,
// and the count the walk did not check stands, provisionally and never
// plainly; with the whole default hold the walk of 16 such kids reaches the
// end of the tree and finds no page at all. No budget, however large, lets a
// read hold more than that default.
TEST(PdfNative, AReadHoldsAQuarterOfTheScansMemoryBudget) {
    if (!allocation_seam_active()) GTEST_SKIP() << "the sanitizer runtime replaces operator new in this build";
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::uint64_t> budget;
        std::uint64_t kids;
        scan::Status status;
        std::vector<std::string> diagnostics;
    };
    const std::vector<Case> cases = {
        {"no budget", std::nullopt, 16, scan::Status::Damaged,
         {std::string(pdf::kCountDisagrees) + "0 pages found)"}},
        {"32 MiB", 32u << 20, 16, scan::Status::Provisional,
         {std::string(pdf::kWalkMemoryLimit) + "8 MiB after 0 pages"}},
        {"256 KiB", 256u << 10, 16, scan::Status::ResourceLimit, {std::string(pdf::kMemoryLimit) + "65536 bytes"}},
        {"2 GiB, over kids that take more than 256 MiB", std::uint64_t{2} << 30, 128, scan::Status::Provisional,
         {std::string(pdf::kWalkMemoryLimit) + "128 MiB after 0 pages"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string declared = std::to_string(c.kids);
        const auto path = dir.write("heavy.pdf", pdf_heavy_kids(c.kids, declared, 0));
        control::ScanControl scan;
        if (c.budget) scan.set_memory_budget(*c.budget);
        pdf::Measurement m = pdf::measure(path, control::WorkControl::with_deadline(scan, std::nullopt), std::nullopt);
        EXPECT_EQ(m.status, c.status);
        EXPECT_EQ(m.diagnostics, c.diagnostics);
        EXPECT_EQ(m.counted.has_value(), c.status == scan::Status::Provisional);
        if (m.counted) {
            EXPECT_EQ(m.counted->first, c.kids);
            EXPECT_EQ(m.counted->second.counts(), (paper_sizes::PaperSizes::Map{{"Size unavailable", c.kids}}));
        }
    }
}

// The page walk, where it reaches every node, gives the count; a count that
// no walk checked must fit in what the file holds.
TEST(PdfNative, AWholeWalkGivesTheCountAndAnUncheckedCountMustFitTheFile) {
    TempDir dir;
    auto one_page = [](const char* count) {
        PdfNode tree = pdf_pages({pdf_page()});
        tree.count = count;
        return pdf_document(tree);
    };
    PdfNode zero = pdf_pages({pdf_page(), pdf_page(), pdf_page()});
    zero.count = "0";
    PdfNode none = pdf_pages({});
    none.count = "4";
    PdfWriter cycle;
    cycle.add("<< /Type /Catalog /Pages 2 0 R >>");
    cycle.add("<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 2147483647 >>");
    cycle.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    // A page without /Type is a page by its keys, provisionally.
    PdfNode untyped = pdf_page();
    untyped.omit_type = true;
    PdfNode unplaced = pdf_pages({pdf_page(), untyped});
    PdfNode unplaced_lie = unplaced;
    unplaced_lie.count = "9223372036854775807";
    PdfNode deep = pdf_pages({pdf_page()});
    for (int level = 0; level < 129; ++level) deep = pdf_pages({pdf_page(), deep});
    PdfNode deep_lie = deep;
    deep_lie.count = "9223372036854775807";
    // Half a million objects in the cross-reference table: a count that
    // fits them, but more pages than a walk may visit.
    PdfNode deep_large = deep;
    deep_large.count = "500001";

    const std::string found = std::string(pdf::kCountDisagrees);
    const std::string exceeds(pdf::kCountExceedsObjects);
    const std::string too_deep = std::string(pdf::kPageTreeTooDeep) + "128 levels\n";
    struct Outcome {
        std::uint32_t status;
        std::uint64_t pages;
        std::string diagnostics;
    };
    struct Case {
        const char* name;
        std::string bytes;
        Outcome walked;
        Outcome counted;  // without the walk
    };
    const std::vector<Case> cases = {
        {"count equals the pages", pdf_simple(3), {QUILLMERE_PDF_COUNTED, 3, ""}, {QUILLMERE_PDF_COUNTED, 3, ""}},
        {"one page declared as a million", one_page("1000000"),
         {QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 1, found + "1 page found)"}, {QUILLMERE_PDF_DAMAGED, 0, exceeds}},
        {"one page declared as 2^63-1", one_page("9223372036854775807"),
         {QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 1, found + "1 page found)"}, {QUILLMERE_PDF_DAMAGED, 0, exceeds}},
        {"three pages declared as none", pdf_document(zero),
         {QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 3, found + "3 pages found)"}, {QUILLMERE_PDF_COUNTED, 0, ""}},
        {"no page declared as four", pdf_document(none), {QUILLMERE_PDF_DAMAGED, 0, found + "0 pages found)"},
         {QUILLMERE_PDF_DAMAGED, 0, exceeds}},
        {"a kid that is its own node", cycle.build(1), {QUILLMERE_PDF_DAMAGED, 0, std::string(pdf::kPageTreeCycle)},
         {QUILLMERE_PDF_DAMAGED, 0, exceeds}},
        {"a page without a type", pdf_document(unplaced),
         {QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 2, std::string(pdf::kPageMistyped)}, {QUILLMERE_PDF_COUNTED, 2, ""}},
        {"a page without a type, declared as 2^63-1", pdf_document(unplaced_lie),
         {QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 2, found + "2 pages found)\n" + std::string(pdf::kPageMistyped)},
         {QUILLMERE_PDF_DAMAGED, 0, exceeds}},
        {"too deep to walk, declared as 2^63-1", pdf_document(deep_lie),
         {QUILLMERE_PDF_DAMAGED, 0, too_deep + exceeds}, {QUILLMERE_PDF_DAMAGED, 0, exceeds}},
        {"too deep to walk, more pages than a walk visits",
         pdf_document(deep_large, {.xref = PdfXref::Stream, .xref_stream_listed_objects = 500000}),
         {QUILLMERE_PDF_RESOURCE_LIMIT, 0, too_deep + std::string(pdf::kCountPastWalkLimit) + "500000 pages"},
         {QUILLMERE_PDF_COUNTED, 500001, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write("tree.pdf", c.bytes);
        // The default hold budget is not what this is about: half a million
        // objects take a good part of it to open.
        const std::uint64_t budget = std::uint64_t{1} << 30;
        std::vector<Size> sizes;
        NativeRun walked = run_holding(budget, path, add_size, &sizes);
        EXPECT_EQ(walked.result.status, c.walked.status) << walked.diagnostics;
        EXPECT_EQ(walked.result.pages, c.walked.pages);
        EXPECT_EQ(walked.diagnostics, c.walked.diagnostics);
        NativeRun counted = run_holding(budget, path, nullptr, nullptr);
        EXPECT_EQ(counted.result.status, c.counted.status) << counted.diagnostics;
        EXPECT_EQ(counted.result.pages, c.counted.pages);
        EXPECT_EQ(counted.diagnostics, c.counted.diagnostics);
    }
}

// A page-size callback that raises a qpdf error at the second page. In the
// damaged files tried (kids in a broken or missing object stream, at an
// offset past the end, of the wrong generation) qpdf turns its errors of
// reading an object into warnings and a null object, so the walk's own
// handler is reached through the callback, which runs inside the walk.
void damaged_at_the_second_page(void* context, double width, double height) {
    auto* sizes = static_cast<std::vector<Size>*>(context);
    if (sizes->size() == 1) throw QPDFExc(qpdf_e_damaged_pdf, "input", "object 4 0", 120, "page dictionary damaged");
    sizes->emplace_back(width, height);
}

// Nodes that hold no page do not keep the walk from the end of the tree:
// its pages are the figure. Only a limit or an error ends it early, and the
// declared count it could not check is then never plainly counted.
TEST(PdfNative, AWalkToTheEndOfTheTreeGivesItsPagesAndNoUncheckedCountIsPlain) {
    TempDir dir;
    const std::string found(pdf::kCountDisagrees);
    const std::string passed_over(pdf::kKidsPassedOver);
    auto entries = [](std::size_t n) { return PdfBuildOptions{.xref = PdfXref::Stream, .xref_stream_listed_objects = n}; };
    // A root without /Type, as some writers leave it, is a /Pages node.
    PdfWriter untyped_root;
    untyped_root.add("<< /Type /Catalog /Pages 2 0 R >>");
    untyped_root.add("<< /Kids [3 0 R 4 0 R] /Count 2 >>");
    untyped_root.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    untyped_root.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
    // Pages known by their keys and nodes by their kids, whatever their
    // /Type, as other readers take them; kids that are neither hold no page.
    PdfNode untyped = pdf_page();
    untyped.omit_type = true;
    PdfNode font = pdf_page();
    font.type = "/Font";
    PdfNode pagez = pdf_pages({pdf_page(), pdf_page()});
    pagez.type = "/Pagez";
    PdfNode two_of_three = pdf_pages({pdf_page(), pdf_page(), untyped});
    two_of_three.count = "2";
    PdfNode uncounted = pdf_pages({pdf_page(), pdf_page(), pdf_page()});
    uncounted.omit_count = true;
    PdfNode real_count = uncounted;
    real_count.count = "3.0";
    real_count.omit_count = false;
    PdfNode empty = pdf_pages({});
    auto root_over = [](std::string_view kids, std::string_view count, const std::vector<std::string>& objects) {
        PdfWriter writer;
        writer.add("<< /Type /Catalog /Pages 2 0 R >>");
        writer.add("<< /Type /Pages /Kids [" + std::string(kids) + "] /Count " + std::string(count) + " >>");
        for (const std::string& body : objects) writer.add(body);
        return writer.build(1);
    };
    const std::string by_keys = root_over(
        "3 0 R 4 0 R 5 0 R", "3",
        {"<< /Parent 2 0 R >>", "<< /Contents 6 0 R >>", "<< /MediaBox [0 0 595 842] >>",
         PdfWriter::stream("", "BT ET")});
    const std::string no_pages = root_over(
        "3 0 R 4 0 R 5 0 R 6 0 R 7 0 R 42 0 R", "1",
        {"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>", "7",
         "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> /ProcSet [/PDF /Text] >>",
         "<< /Foo 1 >>", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
    const std::string mistyped_page(pdf::kPageMistyped);
    const std::string mistyped_pages(pdf::kPagesMistyped);
    const std::string missing(pdf::kMissingCount);
    const std::string repeated(pdf::kPageRepeated);
    struct Case {
        const char* name;
        std::string bytes;
        std::uint32_t status;
        std::uint64_t pages;
        std::size_t sizes;  // page sizes reported
        std::string diagnostics;
        quillmere_pdf_page_size_callback page_size = add_size;
    };
    const std::vector<Case> cases = {
        {"an honest page", pdf_simple(1), QUILLMERE_PDF_COUNTED, 1, 1, ""},
        {"an empty tree", pdf_document(empty), QUILLMERE_PDF_COUNTED, 0, 0, ""},
        {"two pages without /Type", pdf_document(pdf_pages({untyped, untyped})), QUILLMERE_PDF_COUNTED_WITH_WARNINGS,
         2, 2, mistyped_page},
        {"three pages, the middle without /Type", pdf_document(pdf_pages({pdf_page(), untyped, pdf_page()})),
         QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 3, 3, mistyped_page},
        {"a page typed /Font", pdf_document(pdf_pages({font})), QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 1, 1,
         mistyped_page},
        {"a root typed /Pagez over two pages", pdf_document(pagez), QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 2, 2,
         mistyped_pages},
        {"/Count 2 over two pages and one without /Type", pdf_document(two_of_three),
         QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 3, 3, found + "3 pages found)\n" + mistyped_page},
        {"no /Count over three pages", pdf_document(uncounted), QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 3, 3, missing},
        {"/Count 3.0 over three pages", pdf_document(real_count), QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 3, 3, missing},
        {"pages by /Parent, /Contents or /MediaBox alone", by_keys, QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 3, 3,
         mistyped_page},
        {"a page beside a number, resources, a font, << /Foo 1 >> and an absent object", no_pages,
         QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 1, 1, passed_over},
        {"/Count 0 over absent kids", root_over("3 0 R 3 0 R", "0", {}), QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 0, 0,
         passed_over},
        {"a /Pages node named 3 times", pdf_node_named(3, 2, "6"), QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 6, 6,
         repeated},
        {"a /Kids array shared by 3 /Pages nodes", pdf_kids_shared(3, 2, "6"), QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 6,
         6, repeated},
        {"a /Pages node named twice, declared as once", pdf_node_named(2, 2, "2"),
         QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 4, 4, found + "4 pages found)\n" + repeated},
        {"a root without /Type", untyped_root.build(1), QUILLMERE_PDF_COUNTED, 2, 2, ""},
        {"a root without kids, declared as 5", pdf_without_kids("5"), QUILLMERE_PDF_DAMAGED, 0, 0,
         found + "0 pages found)"},
        {"a root without kids, declared as 100000 among 100,010 objects",
         pdf_without_kids("100000", entries(100005)), QUILLMERE_PDF_DAMAGED, 0, 0, found + "0 pages found)"},
        {"an absent object named twice beside one page, declared as 3", pdf_absent_kids("3"),
         QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 1, 1, found + "1 page found)\n" + passed_over},
        {"one page and an untyped kid, declared as 500000 among 500,010 objects",
         pdf_untyped_kid("500000", entries(500005)), QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 1, 1,
         found + "1 page found)\n" + passed_over},
        {"one page and an untyped kid, declared as 0 among 500,010 objects", pdf_untyped_kid("0", entries(500005)),
         QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 1, 1, found + "1 page found)\n" + passed_over},
        {"one page named 100,000 times", pdf_page_named(100000, "100000"), QUILLMERE_PDF_COUNTED_WITH_WARNINGS,
         100000, 100000, std::string(pdf::kPageRepeated)},
        {"one page named 3 times, declared as 1", pdf_page_named(3, "1"), QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 3, 3,
         found + "3 pages found)\n" + std::string(pdf::kPageRepeated)},
        {"a chain of 10,000 /Pages nodes over one page, declared as 9000", pdf_chain(10000, "9000"),
         QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 9000, 0, std::string(pdf::kPageTreeTooDeep) + "128 levels"},
        {"a chain of 128 /Pages nodes over one page", pdf_chain(128, "1"), QUILLMERE_PDF_COUNTED, 1, 1, ""},
        {"a qpdf error in the walk", pdf_simple(3), QUILLMERE_PDF_COUNTED_WITH_WARNINGS, 3, 1,
         "(object 4 0, offset 120): page dictionary damaged", damaged_at_the_second_page},
        {"a qpdf error in the walk, declared past the objects", pdf_page_named(3, "1000"), QUILLMERE_PDF_DAMAGED, 0,
         1, "(object 4 0, offset 120): page dictionary damaged\n" + std::string(pdf::kCountExceedsObjects),
         damaged_at_the_second_page},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write("tree.pdf", c.bytes);
        NativeRun run;
        std::vector<unsigned char> buffer(8192);
        Stop go_on = [](int) { return 0; };
        quillmere_pdf_measure(path.c_str(), nullptr, call_stop, &go_on, c.page_size, &run.sizes, &run.result,
                              buffer.data(), buffer.size());
        run.diagnostics.assign(reinterpret_cast<const char*>(buffer.data()), run.result.diagnostics_length);
        EXPECT_EQ(run.result.status, c.status) << run.diagnostics;
        EXPECT_EQ(run.result.pages, c.pages);
        EXPECT_EQ(run.sizes.size(), c.sizes);
        EXPECT_EQ(run.diagnostics, c.diagnostics);
    }
}

}  // namespace
}  // namespace quillmere::testing
