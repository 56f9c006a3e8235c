// The theme package and colour map of DOC inputs, screened by the native
// input gate's package checks.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/doc_native_writer.h"
#include "support/native_writer.h"
#include "support/stops.h"
#include "xlsx/native_input.h"

namespace quillmere::xlsx::native_input {
namespace {

namespace nw = testing::native;

// Work control without a deadline, so a slow run cannot turn an expected verdict into a timeout.
control::WorkControl free_work() { return testing::without_deadline(control::ScanControl("theme")); }

// Folds a result into one text, "admitted" or "Status: message", so that a single comparison
// covers both the status and the message of an error.
std::string verdict(const Result<void>& result) {
    if (result) return "admitted";
    return std::string(scan::status_name(result.error().status)) + ": " + result.error().message;
}

// Adds the status and the fixed message prefix, so a row states only its reason. Limit and stop
// verdicts lack this prefix and are written out in full.
std::string refused(std::string_view reason) { return "Unsupported: Native Office input unavailable: " + std::string(reason); }

const char* kManagerNs = "http://schemas.openxmlformats.org/drawingml/2006/main";

// The unchanged package must be admitted first. Otherwise a refusal in the table could come from
// the base parts and not from the row's change.
TEST(DocTheme, PackageShape) {
    auto work = free_work();
    EXPECT_EQ(verdict(doc_theme(testing::doc_theme_package(), work)), "admitted");
    struct Row {
        const char* name;
        // Edits a fresh set of parts in place, before they are built into a package.
        std::function<void(nw::Package&)> change;
        std::string expected;
    };
    const std::string head = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
    // Leaves the root element open. A row appends its relationships, if it has any, and the
    // closing tag.
    const std::string rels_head = head + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    const std::vector<Row> rows = {
        {"whitespace in the manager",
         [&](nw::Package& p) {
             // A newline and a space between the tags still count as an empty manager.
             p.at("theme/theme/themeManager.xml") = head + "<a:themeManager xmlns:a=\"" + kManagerNs + "\">\n </a:themeManager>";
         },
         "admitted"},
        {"theme family extension",
         [&](nw::Package& p) {
             std::string& theme = p.at("theme/theme/theme1.xml");
             // Searching from the end finds the root's closing tag, so the extension list becomes
             // the last child of the theme.
             theme.insert(theme.rfind("</a:theme>"),
                          R"(<a:extLst><a:ext uri="{05A4C25C-085E-4340-85A3-A5531E510DB2}">)"
                          R"(<thm15:themeFamily xmlns:thm15="http://schemas.microsoft.com/office/thememl/2012/main" )"
                          R"(name="Office Theme" id="{62F939B6-93AF-4DB8-9C6B-D6C7DFDC589F}" )"
                          R"(vid="{4A3C46E8-61CC-4603-A589-7422A47A8E4A}"/></a:ext></a:extLst>)");
         },
         "admitted"},
        {"manager attribute",
         [&](nw::Package& p) {
             // One attribute is enough to make the manager count as not empty, even with no
             // content.
             p.at("theme/theme/themeManager.xml") = head + "<a:themeManager xmlns:a=\"" + kManagerNs + "\" x=\"1\"/>";
         },
         refused("DOC theme manager must be empty")},
        {"manager child",
         [&](nw::Package& p) {
             p.at("theme/theme/themeManager.xml") = head + "<a:themeManager xmlns:a=\"" + kManagerNs + "\"><a:x/></a:themeManager>";
         },
         refused("DOC theme manager must be empty")},
        {"manager text",
         [&](nw::Package& p) {
             // Text has its own message, unlike an attribute or a child element, which share one.
             p.at("theme/theme/themeManager.xml") = head + "<a:themeManager xmlns:a=\"" + kManagerNs + "\">x</a:themeManager>";
         },
         refused("DOC theme manager text")},
        {"theme relationships part",
         [&](nw::Package& p) { p.set("theme/theme/_rels/theme1.xml.rels", rels_head + "</Relationships>"); },
         refused("DOC theme requires one manager, one theme and their relationships")},
        {"two manager relationships",
         [&](nw::Package& p) {
             // The two Ids differ and both targets name the same theme part, so it is the second
             // link that the expected refusal is about.
             p.at("theme/theme/_rels/themeManager.xml.rels") =
                 rels_head +
                 R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme" Target="theme1.xml"/>)"
                 R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme" Target="theme1.xml"/>)"
                 "</Relationships>";
         },
         refused("DOC theme relationship ownership differs")},
    };
    for (const Row& row : rows) {
        // Parts are made anew for each row, so one row's change cannot reach the next.
        nw::Package p = testing::doc_theme_parts();
        row.change(p);
        EXPECT_EQ(verdict(doc_theme(p.build(), work)), row.expected) << row.name;
    }
}

TEST(DocTheme, LimitsAndStops) {
    auto work = free_work();
    // 16 MiB is 16 * 1024 * 1024 = 16777216 bytes; this input is one byte longer.
    EXPECT_EQ(verdict(doc_theme(std::string(16777217, '\0'), work)), "ResourceLimit: DOC theme package limit: 16 MiB");
    // Exactly 16 MiB passes the size test. Zero bytes are no ZIP package, so the test only asks
    // that the verdict is not the size limit.
    EXPECT_NE(verdict(doc_theme(std::string(16777216, '\0'), work)), "ResourceLimit: DOC theme package limit: 16 MiB");
    control::ScanControl scan("theme");
    auto cancelled = testing::without_deadline(scan);
    // Cancelling comes after the control was made, so the verdicts below need the control to
    // notice a later stop.
    scan.cancel();
    // This input is also one byte too long: the stop must be reported ahead of the size limit.
    EXPECT_EQ(verdict(doc_theme(std::string(16777217, '\0'), cancelled)), "Cancelled: Workbook processing stopped: Cancelled");
    EXPECT_EQ(verdict(doc_color_map(testing::doc_color_map(), cancelled)), "Cancelled: Workbook processing stopped: Cancelled");
}

TEST(DocColorMap, Mappings) {
    auto work = free_work();
    // Ends inside the start tag, after a space, so that attributes can follow directly.
    const std::string open = std::string("<a:clrMap xmlns:a=\"") + kManagerNs + "\" ";
    // Holds eleven mappings, bg1 to hlink. A row adds folHlink to complete the set of twelve, or
    // something else to spoil it.
    const std::string twelve = R"(bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" )"
                               R"(accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" )";
    // Wrong counts, names, values, children and roots share this message; only text inside the
    // element gets another.
    const std::string value = refused("Unknown DOC color-map structure or value");
    struct Row {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    std::string padded = testing::doc_color_map();
    // The filling goes in before the last two characters and brings the total to exactly 4096
    // bytes: a map of 400 bytes would get 3696 spaces. The next row adds one more space and
    // crosses the limit.
    padded.insert(padded.size() - 2, std::string(4096 - padded.size(), ' '));
    const std::vector<Row> rows = {
        {"standard", testing::doc_color_map(), "admitted"},
        {"4096 bytes", padded, "admitted"},
        {"4097 bytes", padded + " ", "ResourceLimit: DOC color-map limit: 4096 bytes"},
        {"eleven", open + twelve + "/>", value},
        {"thirteen", open + twelve + R"(folHlink="folHlink" x="dk1"/>)", value},
        {"namespaced", open + twelve + R"(a:folHlink="folHlink"/>)", value},
        {"dk3", open + twelve + R"(folHlink="dk3"/>)", value},
        {"child", open + twelve + R"(folHlink="folHlink"><a:extLst/></a:clrMap>)", value},
        {"text", open + twelve + R"(folHlink="folHlink">x</a:clrMap>)", refused("DOC color-map text")},
        {"other root", std::string("<a:clrMapOvr xmlns:a=\"") + kManagerNs + "\"/>", value},
    };
    for (const Row& row : rows) EXPECT_EQ(verdict(doc_color_map(row.bytes, work)), row.expected) << row.name;
}

}  // namespace
}  // namespace quillmere::xlsx::native_input
