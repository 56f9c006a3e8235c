// The C entry points and the process's registration. Registration is set
// once per process, so every case runs in a child process of its own.
#include "bridge/native_office.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "cli/args.h"
#include "control.h"
#include "office_render.h"
#include "pages.h"
#include "saved/saved.h"
#include "saved/validation.h"
#include "scan.h"
#include "support/child.h"
#include "support/fake_clock.h"
#include "support/native_writer.h"
#include "support/office_stand_in.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using office_render::OfficeLayoutPolicy;

using testing::in_child;

// The path goes over as a pointer and a byte count, with no terminator needed, so a test can hand
// in bytes that are not UTF-8 just as they are.
std::int32_t register_path(std::string_view path) {
    return quillmere_office_register(&quillmere_test_office_stand_in, reinterpret_cast<const std::uint8_t*>(path.data()),
                                     path.size());
}

TEST(NativeOfficeEntries, Registration) {
    in_child([] {
        testing::TempDir dir;
        const fs::path scratch = dir.path() / "scratch";
        fs::create_directory(scratch);
        fs::create_directory_symlink(scratch, dir.path() / "link");
        dir.write("file", "x");
        // With the leading slash this is 8,192 bytes, the longest length accepted, and the next
        // one is 8,193. Both calls return -1, so the return value alone does not tell the two
        // refusals apart.
        const std::string long_path = "/" + std::string(8191, 'a');
        const std::string too_long = "/" + std::string(8192, 'a');
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(scratch.c_str());

        // A missing callback, a missing path pointer with a length that is not zero, and a length
        // of zero are each refused on their own, with the other arguments valid.
        EXPECT_EQ(quillmere_office_register(nullptr, bytes, scratch.native().size()), -1);
        EXPECT_EQ(quillmere_office_register(&quillmere_test_office_stand_in, nullptr, 4), -1);
        EXPECT_EQ(quillmere_office_register(&quillmere_test_office_stand_in, bytes, 0), -1);
        EXPECT_EQ(register_path(too_long), -1);
        EXPECT_EQ(register_path(long_path), -1);  // passes the length test; no such folder
        EXPECT_EQ(register_path("/tmp/\xFF"), -1);
        EXPECT_EQ(register_path("relative"), -1);
        EXPECT_EQ(register_path((dir.path() / "file").native()), -1);
        // The link points to the very folder that is accepted below, so it is the link itself that
        // is refused.
        EXPECT_EQ(register_path((dir.path() / "link").native()), -1);
        // None of the refused calls may use up the one registration, or the valid call that
        // follows would fail.
        EXPECT_FALSE(office_render::available());

        EXPECT_EQ(register_path(scratch.native()), 0);
        EXPECT_TRUE(office_render::available());
        fs::create_directory(dir.path() / "other");
        // This folder would be acceptable by itself; it is refused because a provider is already
        // registered, and the next line checks that the first scratch folder stays in force.
        EXPECT_EQ(register_path((dir.path() / "other").native()), -1);
        EXPECT_EQ(office_render::PROVIDER.get()->scratch(), fs::canonical(scratch));

        // The capability report and the help text name the provider.
        EXPECT_NE(cli::args::help_text(std::nullopt).find("Native Office provider: registered."), std::string::npos);
        const json::Value caps = cli::args::capabilities();
        EXPECT_EQ(json::to_string(*caps.get("nativeOffice")->get("providerRegistered")), "true");
        EXPECT_EQ(*caps.get("nativeOffice")->get("readiness")->as_string(), "unchecked");
    });
}

// What the service read through the two control entry points while it
// rendered with `work` as its control.
std::pair<std::int32_t, std::uint64_t> polled(const control::WorkControl& work) {
    // This function runs several times in one process and expects a single recorded call each
    // time, so setting the script has to start the record afresh.
    testing::set_stand_in({});
    native_office::NativeProvider provider(&quillmere_test_office_stand_in);
    // These paths need not exist. The result of the rendering is dropped, since just the control
    // values seen during the callback matter.
    const fs::path input = "/nonexistent/Quillmere-x.docx", output = "/nonexistent/Rendered.pdf", folder = "/nonexistent";
    (void)provider.render({input, output, folder, std::string(64, 'a'), OfficeLayoutPolicy::word(), 268435456}, work);
    const auto calls = testing::stand_in_calls();
    // No case expects -1 as a state, so a callback that never ran, or ran twice, fails the
    // comparison in the caller.
    if (calls.size() != 1) return {-1, 0};
    return {calls[0].control_state, calls[0].remaining_ms};
}

TEST(NativeOfficeEntries, ControlState) {
    in_child([] {
        // Time stands still under the fake clock, so the remaining milliseconds can be compared
        // exactly.
        testing::ScopedFakeClock fake;
        const auto now = fake.now();
        control::ScanControl scan("controls");
        const auto none = testing::without_deadline(scan);
        // State 0 means go on. Without a deadline, the remaining time is the largest 64-bit value.
        EXPECT_EQ(polled(none), std::make_pair(0, std::numeric_limits<std::uint64_t>::max()));
        // 1,999,900,000 ns are 1,999.9 ms, and the fraction is dropped: the answer is 1999, never
        // more time than is left.
        EXPECT_EQ(polled(control::WorkControl::with_deadline(scan, now + std::chrono::nanoseconds(1999900000))),
                  std::make_pair(0, std::uint64_t{1999}));
        // A deadline equal to the current time has already passed, which gives state 2 with
        // nothing left.
        EXPECT_EQ(polled(control::WorkControl::with_deadline(scan, now)), std::make_pair(2, std::uint64_t{0}));

        // Only the control of the callback in flight is answered.
        EXPECT_EQ(quillmere_office_control_state(nullptr), 3);
        EXPECT_EQ(quillmere_office_remaining_ms(nullptr), 0u);
        // This control is alive and was used for a rendering above, but its callback has returned,
        // so it is answered like a null one.
        EXPECT_EQ(quillmere_office_control_state(&none), 3);
        EXPECT_EQ(quillmere_office_remaining_ms(&none), 0u);

        scan.cancel();
        // The scan is cancelled and its deadline is a second past; cancellation wins, so the state
        // is 1 and not 2.
        EXPECT_EQ(polled(control::WorkControl::with_deadline(scan, now - std::chrono::seconds(1))),
                  std::make_pair(1, std::uint64_t{0}));
        control::ScanControl limited("limited");
        limited.cancel();
        testing::stop_after_checks(limited, 0, scan::Status::ResourceLimit);
        // This control was cancelled as well, yet a stop for a resource limit is answered with 3
        // and not with the 1 of a plain cancellation.
        EXPECT_EQ(polled(testing::without_deadline(limited)).first, 3);
    });
}

// A scan of a Word document and a workbook through the registered stand-in:
// every record is one the saved-scan store accepts, and the pages are those
// of the PDFs the stand-in made.
TEST(NativeOfficeEntries, ScanThroughTheStandIn) {
    in_child([] {
        testing::TempDir dir;
        const fs::path scratch = dir.path() / "scratch", kept = dir.path() / "kept", src = dir.path() / "src";
        for (const auto& p : {scratch, kept, src}) fs::create_directory(p);
        testing::native::docx().write(src / "report.docx");
        testing::native::xlsx().write(src / "book.xlsx");
        testing::StandInScript script;
        script.pdf_pages = 3;
        // The scratch folder must be empty by the end, so copies are kept elsewhere for the page
        // count by qpdf.
        script.keep_pdfs = kept;
        testing::set_stand_in(script);
        ASSERT_EQ(register_path(scratch.native()), 0);

        scan::ScanOptions options;
        options.word_profile.mode = pages::WordMode::LocalLayoutRender;
        options.spreadsheet_counting_profile = pages::SpreadsheetCountingProfile::local_office_layout(
            1, office_render::SheetSelection::visible(), office_render::PrintAreaPolicy::SavedPrintAreasOrNativePrintRange);
        std::vector<scan::FileRecord> records;
        // The checks inside this callback use EXPECT, because ASSERT returns without a value and
        // cannot be used in a function that returns a Result. A record that fails validation is
        // still collected, and the scan goes on.
        auto scanned = scan::scan_in_process(src, std::nullopt, std::nullopt, options,
                                             [&](const scan::FileRecord& r) -> Result<void, scan::Error> {
                                                 const json::Value value = r.to_json_value();
                                                 auto checked = saved::validate_record(value);
                                                 EXPECT_TRUE(checked.ok())
                                                     << json::to_string(value) << ": " << checked.error().message;
                                                 records.push_back(r);
                                                 return {};
                                             });
        ASSERT_TRUE(scanned.ok()) << scanned.error().message;

        std::string npages;
        for (int n : {1, 2}) {
            // The kept copies are numbered from 1, one for each of the two documents. A separate
            // tool counts their pages, so the 3 expected of the records does not rest on the
            // scanner's own count.
            const std::string command = "qpdf --show-npages '" + (kept / (std::to_string(n) + ".pdf")).native() + "'";
            FILE* pipe = ::popen(command.c_str(), "r");
            ASSERT_NE(pipe, nullptr);
            char line[64] = {};
            ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr) << command;
            EXPECT_EQ(::pclose(pipe), 0) << command;
            EXPECT_EQ(std::stoull(line), 3u);
        }
        ASSERT_EQ(records.size(), 2u);
        for (const auto& r : records) {
            ASSERT_EQ(r.status, scan::Status::Ok) << r.relative_path << ": " << json::to_string(r.to_json_value());
            ASSERT_TRUE(r.page_count) << r.relative_path;
            EXPECT_EQ(r.page_count->pages, 3u) << r.relative_path;
            // The method is chosen by the record's path, so the test does not depend on the order
            // in which the two files are scanned.
            EXPECT_EQ(r.page_count->method, r.relative_path == "report.docx" ? "word-rendered-pdf"
                                                                             : "spreadsheet-rendered-pdf");
        }
        // Nothing may remain once the scan has returned: no file in the scratch folder, no worker
        // running or waiting, and no cleanup still owed.
        EXPECT_TRUE(fs::is_empty(scratch));
        EXPECT_FALSE(office_render::worker_state(options.control).active_or_pending);
        EXPECT_EQ(office_render::pending_cleanup(), std::nullopt);
    });
}

}  // namespace
}  // namespace quillmere
