// The record rules, the stored path helpers and the spreadsheet route checks.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "saved/saved.h"
#include "saved/validation.h"
#include "scan.h"
#include "support/saved_finish.h"
#include "support/temp_dir.h"
#include "xlsx/counting.h"

namespace quillmere::saved {
namespace {

namespace fs = std::filesystem;

// Malformed text fails the test but still returns a default value, so the caller runs on and may
// report further failures. The error is read only when parsing failed.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().to_string());
    return v.ok() ? std::move(v).value() : json::Value();
}

// Merges the members of `patch` into a base record (null deletes a member).
json::Value with(json::Value base, std::string_view patch) {
    // Both the base and the patch must be JSON objects, because the pointer from as_object is used
    // without a check. The base is a copy, so one base can serve many cases.
    json::Value p = parse(patch);
    for (auto& [k, v] : *p.as_object()) {
        // For these three members null is a value under test and is stored; for other members it
        // removes the key. A patch of warnings to null thus gives a record without warnings, while
        // metrics set to null stays present. The merge is shallow: a new metrics object replaces
        // the old one whole, and nulls inside it are kept.
        if (v.is_null() && k != "schemaVersion" && k != "metrics" && k != "pageCount") base.as_object()->erase(k);
        else base[k] = v;
    }
    return base;
}

// A verified PDF with two pages. Paper size cases depend on that number, since the breakdown has
// to add up to pdfPages.
const char* kBase = R"({"recordType":"file","relativePath":"dir/a.pdf","status":"ok","warnings":[],"metrics":{"pdfPages":2}})";
// This record has no metrics and an unsupported status, so word counts, assignments and estimates
// can be added without clashing with measured data.
const char* kPlain = R"({"recordType":"file","relativePath":"dir/a.txt","status":"unsupported","warnings":[]})";
const char* kEstimate =
    R"({"pages":1,"basis":"estimated","method":"source-text-layout","methodVersion":"quillmere-source-text/1",)"
    R"("profile":{"kind":"sourceText","version":1},"limitations":[],"supporting":{}})";
const char* kAssigned =
    R"({"pages":1,"basis":"assigned","method":"user-assignment","methodVersion":"quillmere-correction/1",)"
    R"("profile":{"kind":"file","version":1},"limitations":[],"supporting":{}})";

// The extension and the handling are pasted into the JSON text unescaped, so the handling must
// itself be valid JSON and the extension must hold no quotes. An extension such as "x y" still
// parses and is left for the validator to refuse.
std::string assignment(std::string_view extension, std::string_view handling = R"({"kind":"onePage"})") {
    return std::string(R"({"pages":1,"basis":"assigned","method":"extension-assignment","methodVersion":"quillmere-extension/1",)") +
           R"("profile":{"kind":"extensionRule","version":1,"rule":{"extension":")" + std::string(extension) +
           R"(","handling":)" + std::string(handling) + R"(}},"limitations":[],)" +
           R"("supporting":{"measurementAvailable":false,"measurementReason":"providerSkipped"}})";
}

// A source-text estimate of a ZIP file whose supporting facts name `rule`.
std::string zip_estimate_with(std::string_view rule) {
    // The 15 characters replaced are exactly the empty supporting member. If kEstimate loses that
    // text, find returns npos and replace throws std::out_of_range.
    std::string count(kEstimate);
    count.replace(count.find(R"("supporting":{})"), 15, std::string(R"("supporting":{"extensionRule":)") + std::string(rule) + "}");
    return std::string(R"({"relativePath":"b.zip","status":"ok","pageCount":)") + count + "}";
}

// A source-text estimate of `path` whose profile names `rule`, as the scan
// writes it.
std::string estimate_under_rule(std::string_view path, std::string_view rule) {
    std::string count(kEstimate);
    // The 12 characters replaced are the version member and the brace closing the profile, so the
    // new text has to supply that brace again. The rule lands inside profile, whereas
    // zip_estimate_with puts it inside supporting.
    count.replace(count.find(R"("version":1})"), 12, std::string(R"("version":1,"extensionRule":)") + std::string(rule) + "}");
    return std::string(R"({"relativePath":")") + std::string(path) + R"(","status":"ok","pageCount":)" + count + "}";
}

// Folding success and failure into one string lets a table column hold either outcome.
std::string message_of(const json::Value& record) {
    auto r = validate_record(record);
    return r.ok() ? std::string("<valid>") : r.error().message;
}

// Most rows patch a record that is valid by itself, so the expected message can be traced to the
// patched members. Several rows come in pairs around a limit, with one accepted and its neighbour
// refused.
TEST(SavedValidation, EveryRuleHasItsMessage) {
    const json::Value base = parse(kBase);
    const json::Value plain = parse(kPlain);
    // This estimate names no extension rule and leaves out the status. The row that uses it cuts
    // off the last brace and appends the status, to show that a ZIP container needs an explicit
    // rule.
    const std::string zip_estimate = std::string(R"({"relativePath":"b.zip","pageCount":)") + kEstimate + "}";
    struct Case {
        json::Value record;
        std::string expected;
    };
    // Word counts are accepted up to and including 16777216, and for an archive member the last
    // entry decides the kind: x.zip holding in/b.txt may have words, a.txt holding b.pdf may not.
    // A verified PNG or WebP file may lack metrics, but a TIFF or a directory named scans.png may
    // not. Two pages with one Letter sheet are refused, and two Letter sheets pass. Rule
    // extensions must be in normal form, so "ZIP" and ".DAT" fail even where they name the right
    // file.
    const Case cases[] = {
        {base, "<valid>"},
        {parse("[]"), "Invalid file record"},
        {with(base, R"({"recordType":"folder"})"), "Invalid file record"},
        {with(base, R"({"warnings":null})"), "Invalid file record"},
        {with(base, R"({"schemaVersion":null})"), "Unsupported record schema version"},
        {with(base, R"({"schemaVersion":3})"), "Unsupported record schema version"},
        {with(base, R"({"status":"OK"})"), "Unknown counting outcome"},
        {with(base, R"({"status":"workerFailed","metrics":null})"), "<valid>"},
        {with(base, R"({"status":"damaged","metrics":{}})"), "Failed record has non-null metrics"},
        {with(base, R"({"status":"damaged","metrics":null})"), "<valid>"},
        {with(base, R"({"metrics":null})"), "Verified record lacks metrics"},
        {with(base, std::string(R"({"metrics":null,"pageCount":)") + kAssigned + "}"), "<valid>"},
        {with(plain, R"({"wordCount":16777216})"), "<valid>"},
        {with(plain, R"({"wordCount":16777217})"), "Invalid word count"},
        {with(plain, R"({"relativePath":"A.TXT","wordCount":3})"), "<valid>"},
        {with(plain, R"({"relativePath":"a.pdf","wordCount":3})"), "Invalid word count"},
        {with(plain, R"({"relativePath":"a.txt","wordCount":3,"status":"timeout"})"), "Invalid word count"},
        {with(plain, R"({"relativePath":"x.zip","archive":{"path":"x.zip","entries":["in/b.txt"]},"wordCount":3})"), "<valid>"},
        {with(plain, R"({"relativePath":"a.txt","archive":{"path":"a.txt","entries":["b.pdf"]},"wordCount":3})"),
         "Invalid word count"},
        {with(base, R"({"pageCount":{"pages":1}})"), "missing field `basis`"},
        {with(base, R"({"pageCount":{"pages":1,"basis":"counted","method":"","methodVersion":"v","profile":{"version":1},"limitations":[],"supporting":{}}})"),
         "Invalid page-count method or profile"},
        {with(base, std::string(R"({"status":"provisional","pageCount":)") + kEstimate + "}"),
         "Unverified record has a qualified page count"},
        {with(base, std::string(R"({"status":"provisional","pageCount":)") + kAssigned + "}"), "<valid>"},
        {with(base, std::string(R"({"recordType":"discoveryIssue","pageCount":)") + kAssigned + "}"),
         "Folder record has a page count"},
        {with(base, std::string(R"({"kind":"directory","pageCount":)") + kAssigned + "}"), "Folder record has a page count"},
        {with(plain, std::string(R"({"relativePath":"a.pdf","pageCount":)") + assignment("pdf") + "}"), "<valid>"},
        {with(plain, std::string(R"({"relativePath":"a.pdf","status":"ok","metrics":{"pdfPages":1},"pageCount":)") +
                         assignment("pdf") + "}"),
         "Extension assignment cannot contain measured metrics"},
        {with(plain, zip_estimate_with(R"({"extension":"ZIP","handling":{"kind":"sourceText"}})")),
         "Extension rule does not match its record"},
        {with(plain, std::string(R"({"relativePath":"a.pdf","pageCount":)") + assignment("x y") + "}"),
         "Use an extension of 1–32 letters, digits, underscores or hyphens"},
        {with(plain, std::string(R"({"relativePath":"a.doc","pageCount":)") + assignment("pdf") + "}"),
         "Extension rule does not match its record"},
        {with(plain, std::string(R"({"relativePath":"b.ZIP","pageCount":)") + assignment("zip") + "}"), "<valid>"},
        {with(plain, zip_estimate_with(R"({"extension":"zip","handling":{"kind":"onePage"}})")),
         "Extension rule does not match its record"},
        {with(plain, zip_estimate_with(R"({"extension":"zip","handling":{"kind":"sourceText"}})")),
         "<valid>"},
        {with(plain, zip_estimate_with(R"(null)")),
         "invalid type: null"},
        {with(plain, zip_estimate.substr(0, zip_estimate.size() - 1) + R"(,"status":"ok"})"),
         "ZIP container lacks an explicit extension rule"},
        {with(plain, estimate_under_rule("b.zip", R"({"extension":"zip","handling":{"kind":"sourceText"}})")), "<valid>"},
        {with(plain, estimate_under_rule("b.zip", R"({"extension":"zip","handling":{"kind":"onePage"}})")),
         "Extension rule does not match its record"},
        {with(plain, estimate_under_rule("a.dat", R"({"extension":"zip","handling":{"kind":"sourceText"}})")),
         "Extension rule does not match its record"},
        {with(plain, estimate_under_rule("a.dat", R"({"extension":".DAT","handling":{"kind":"sourceText"}})")),
         "Extension rule does not match its record"},
        {with(base, R"({"relativePath":"scans/page.PNG","metrics":null})"), "<valid>"},
        {with(base, R"({"relativePath":"x.zip","archive":{"path":"x.zip","entries":["in/a.webp"]},"metrics":null})"),
         "<valid>"},
        {with(base, R"({"relativePath":"scans/page.tif","metrics":null})"), "Verified record lacks metrics"},
        {with(base, R"({"relativePath":"scans.png","kind":"directory","metrics":null})"), "Verified record lacks metrics"},
        {with(base, R"({"warnings":["w",1]})"), "Warnings must be strings"},
        {with(base, R"({"sizeBytes":-1})"), "Invalid unsigned file metadata"},
        {with(base, R"({"size":1.5})"), "Invalid unsigned file metadata"},
        {with(base, R"({"modifiedUnixMs":"1"})"), "Invalid unsigned file metadata"},
        {with(base, R"({"sizeBytes":null,"modifiedUnixMs":0})"), "<valid>"},
        {with(base, R"({"metrics":{"pdfPages":2,"paperSizes":{"Letter":1}}})"), "Invalid PDF paper size breakdown"},
        {with(base, R"({"metrics":{"pdfPages":2,"paperSizes":{"Letter":2}}})"), "<valid>"},
        {with(base, R"({"metrics":{"media":{"durationMs":1}}})"), "missing field `container`"},
        {with(base, R"({"metrics":{"media":{"durationMs":1,"container":"flac","method":"pcm-sample-frames","parserVersion":"quillmere-media/1","limitations":["x"]}}})"),
         "Invalid or incompatible media metric"},
        {with(base, R"({"schemaVersion":1,"metrics":{"media":{"durationMs":1,"container":"flac","method":"streaminfo-samples","parserVersion":"quillmere-media/1","limitations":["x"]}}})"),
         "Invalid or incompatible media metric"},
        {with(base, R"({"metrics":{"media":{"durationMs":9007199254740991,"container":"flac","method":"streaminfo-samples","parserVersion":"quillmere-media/1","limitations":["x"]}}})"),
         "<valid>"},
        {with(base, R"({"metrics":{"pdfPages":-1}})"), "Invalid PDF page count"},
        {with(base, R"({"metrics":{"pdfPages":1,"xlsx":{}}})"), "File mixes distinct metric families"},
        {with(base, R"({"metrics":{"xlsx":{"worksheetCount":1,"populatedCells":1,"populatedRows":1,"formulaCells":0,"hiddenPopulatedCells":0}}})"),
         "Invalid spreadsheet metric"},
        {with(base, R"({"metrics":{}})"), "Empty successful metrics"},
        {with(base, R"({"metrics":{"paperSizes":null,"media":null}})"), "Empty successful metrics"},
    };
    for (const auto& c : cases) {
        std::string got = message_of(c.record);
        // These parser messages go on after the part given in the table, so just the start is
        // compared. With position 0, rfind looks at index 0 alone and acts as a starts-with test.
        // Other messages must match in full.
        if (c.expected.rfind("missing field", 0) == 0 || c.expected.rfind("invalid type", 0) == 0)
            EXPECT_EQ(got.rfind(c.expected, 0), 0u) << json::to_string(c.record) << " gave " << got;
        else
            EXPECT_EQ(got, c.expected) << json::to_string(c.record);
    }
}

// A corrected record carries the correction and, in originalResult, the record as it was before.
// Validation holds the visible fields against what that correction makes of the original, so both
// halves have to be built together.
TEST(SavedValidation, CorrectionAnnotationsMustMatch) {
    const json::Value original = parse(kBase);
    // A reviewed correction leaves the result as it was, so the copy differs from the original
    // just by the two annotations. Changing its status to damaged afterwards breaks the match.
    json::Value reviewed = original;
    reviewed["correction"] = parse(R"({"kind":"reviewed"})");
    reviewed["originalResult"] = original;
    // An uncounted correction clears the measured result. The metrics and pageCount members stay
    // in the record as explicit nulls, because the merge helper keeps null for them.
    json::Value uncounted = with(original, R"({"status":"unsupported","metrics":null,"pageCount":null,"coverageIssue":false})");
    uncounted["correction"] = parse(R"({"kind":"uncounted"})");
    uncounted["originalResult"] = original;
    json::Value assigned = with(original, std::string(R"({"status":"unsupported","metrics":null,"coverageIssue":false,"pageCount":)") +
                                              R"({"pages":12,"basis":"assigned","method":"user-assignment","methodVersion":"quillmere-correction/1","profile":{"kind":"file","version":1},"supporting":{"measurementAvailable":false,"chosenByUser":true},"limitations":["Assigned by you; the file was not measured"]}})");
    // The correction may be written as an array as well as an object with kind and pages. The
    // pages are text, and "12" here has to agree with the number 12 in pageCount; "+12" is refused
    // in the table below.
    assigned["correction"] = parse(R"(["assigned","12"])");
    assigned["originalResult"] = original;

    struct Case {
        json::Value record;
        std::string expected;
    };
    // Setting originalResult to null removes it, which gives the "lacks" message, while an array
    // or a record that has its own correction counts as invalid or nested. An undo baseline,
    // correctionResult, is refused when there is no correction. The original is validated as a
    // record too, so a bad status inside it surfaces as the outer error.
    const Case cases[] = {
        {reviewed, "<valid>"},
        {uncounted, "<valid>"},
        {assigned, "<valid>"},
        {with(reviewed, R"({"status":"damaged","metrics":null})"), "Saved correction does not match its original result"},
        {with(reviewed, R"({"originalResult":null})"), "Saved correction lacks its original result"},
        {with(reviewed, R"({"originalResult":[1]})"), "Invalid or nested original result"},
        {with(reviewed, std::string(R"({"originalResult":)") + json::to_string(reviewed) + "}"), "Invalid or nested original result"},
        {with(original, std::string(R"({"correctionResult":)") + kBase + "}"), "Undo baseline without a correction"},
        {with(reviewed, R"({"correction":{"kind":"Reviewed"}})"), "unknown variant `Reviewed`"},
        {with(assigned, R"({"correction":{"kind":"assigned","pages":"+12"}})"), "Pages must be a positive signed 64-bit integer"},
        {with(assigned, R"({"correction":{"kind":"uncounted","pages":1}})"), "unknown field `pages`"},
        {with(reviewed, std::string(R"({"originalResult":)") + R"({"recordType":"file","relativePath":"a","status":"OK","warnings":[]}})"),
         "Unknown counting outcome"},
    };
    for (const auto& c : cases) {
        std::string got = message_of(c.record);
        // Every row here is compared by its start, since parser messages for unknown variants and
        // fields may continue after the quoted name.
        EXPECT_EQ(got.rfind(c.expected, 0), 0u) << json::to_string(c.record) << " gave " << got;
    }
    // Changing a pdf into an assignment that ignores ZIP containers.
    json::Value zip = with(original, R"({"relativePath":"x.ZIP"})");
    // The patch is the one accepted for dir/a.pdf above. Only the path differs, so the refusal
    // comes from the ZIP extension, which is recognised in upper case as well.
    json::Value zip_uncounted = with(zip, R"({"status":"unsupported","metrics":null,"pageCount":null,"coverageIssue":false})");
    zip_uncounted["correction"] = parse(R"({"kind":"uncounted"})");
    zip_uncounted["originalResult"] = zip;
    EXPECT_EQ(message_of(zip_uncounted), "Change individual files, not folders or ZIP containers");
}

TEST(SavedValidation, StoredPathAndKind) {
    const std::optional<std::string> windows = "windows", posix = "posix", none;
    // On Windows paths, backslashes become slashes up to the "!/" that begins the archive entry;
    // the entry name after it keeps its backslash.
    EXPECT_EQ(query_path("a\\b.zip!/c\\d.txt", windows), "a/b.zip!/c\\d.txt");
    EXPECT_EQ(query_path("a\\b\\c.txt", windows), "a/b/c.txt");
    // A backslash is an ordinary file name character on POSIX systems, so the path must come back
    // unchanged. A missing platform is treated the same way.
    EXPECT_EQ(query_path("a\\b.zip!/c\\d.txt", posix), "a\\b.zip!/c\\d.txt");
    EXPECT_EQ(query_path("a\\b.zip!/c\\d.txt", none), "a\\b.zip!/c\\d.txt");
    // The platform name is matched exactly: "Windows" with a capital converts nothing.
    EXPECT_EQ(query_path("a\\b", std::optional<std::string>("Windows")), "a\\b");
    // The kind is the text after the last dot of the last path component, so x.y/z has none. A
    // leading dot alone, as in .profile, does not start an extension, and a trailing dot leaves it
    // empty. Just ASCII letters are lowered, which is why "ÄB" gives "Äb".
    const std::pair<const char*, const char*> kinds[] = {
        {"dir/Report.PDF", "pdf"}, {"dir/.profile", ""}, {"dir/README", ""}, {"x.y/z", ""},
        {"a/archive.tar.GZ", "gz"}, {"name.", ""},      {"Ünï.ÄB", "Äb"},   {"a.b/c.D", "d"},
    };
    for (auto [path, kind] : kinds) EXPECT_EQ(query_kind(path), kind) << path;
}

// ---------------------------------------------------------------- routes

json::Value workbook_record(const json::Value& count, std::string path = "book.xlsx") {
    // The workbook totals agree with its single visible sheet S, which has three cells in one row.
    // Consistent metrics keep the route tests from failing on the spreadsheet metric rules
    // instead.
    json::Value r = parse(
        R"({"recordType":"file","status":"ok","warnings":[],"metrics":{"xlsx":{"worksheetCount":1,"populatedCells":3,)"
        R"("populatedRows":1,"formulaCells":0,"hiddenPopulatedCells":0,"chartsheetCount":0,"chartsheets":[],)"
        R"("sheets":[{"name":"S","visibility":"visible","populatedCells":3,"populatedRows":1,"formulaCells":0,"hiddenPopulatedCells":0}]}}})");
    r["relativePath"] = json::Value(std::move(path));
    // A null count is stored as a null member and not left out; a caller that wants no pageCount
    // at all must erase the key.
    r["pageCount"] = count;
    return r;
}

SavedSettings settings_with(const pages::SpreadsheetCountingProfile& profile) {
    SavedSettings s;
    s.spreadsheet_counting_profile = profile;
    return s;
}

// A null settings pointer stands for a document that has no saved settings.
std::string route_message(const json::Value& record, const SavedSettings* settings) {
    auto r = validate_selected_spreadsheet_route(record, settings);
    return r.ok() ? std::string("<valid>") : r.error().message;
}

// The route is the spreadsheet counting profile kept in the settings. Each record is checked
// against settings that selected the same route, another route or none.
TEST(SavedRoutes, CountsMustComeFromTheSelectedRoute) {
    using office_render::SheetSelection;
    const auto tab_profile = pages::SpreadsheetCountingProfile::one_page_per_tab(1, SheetSelection::all());
    // The selection and print area policy here must equal those put into native_count below, or
    // the matching case would fail.
    const auto native_profile = pages::SpreadsheetCountingProfile::local_office_layout(
        1, SheetSelection::visible(), office_render::PrintAreaPolicy::NativePrintRange);
    const SavedSettings tab = settings_with(tab_profile);
    const SavedSettings native = settings_with(native_profile);
    const SavedSettings estimate = settings_with(pages::SpreadsheetCountingProfile::estimate());
    // Profile version 2 is refused before the record matters: even an estimate, which is accepted
    // without settings, gets the version message.
    const SavedSettings bad = settings_with(pages::SpreadsheetCountingProfile::estimate(2));

    // The count comes from the counting code itself, so it has the form that code produces. Its
    // one tab S is the sheet listed in workbook_record.
    json::Value tab_count = xlsx::counting::tab_count({xlsx::counting::Tab{"S", "worksheet", "visible"}}, tab_profile,
                                                      "xlsx", "quillmere-xlsx/1")
                                .to_json_value();
    json::Value tab_record = workbook_record(tab_count);
    // The record has to pass the general rules first; otherwise a later route message would say
    // little about the route check.
    ASSERT_EQ(message_of(tab_record), "<valid>");
    // The count now claims version 2 of the profile while the tab settings hold version 1, so the
    // same mode with a different version must still be refused.
    json::Value other_version = tab_record;
    other_version["pageCount"]["profile"]["countingProfile"]["version"] = json::Value(std::uint64_t{2});

    json::Value native_count = parse(
        R"({"pages":2,"basis":"rendered","method":"spreadsheet-rendered-pdf","methodVersion":"v",)"
        R"("profile":{"kind":"officeRendered","version":1,"documentKind":"spreadsheet"},"limitations":[],)"
        R"("supporting":{"sourceFormat":"xlsx"}})");
    // Serialising a real policy object keeps its JSON in step with the policy type, so the
    // accepted case does not rely on hand-written member names.
    native_count["profile"]["policy"] = json::to_value(
        office_render::OfficeLayoutPolicy::spreadsheet(SheetSelection::visible(), office_render::PrintAreaPolicy::NativePrintRange));
    json::Value native_record = workbook_record(native_count);
    json::Value xlsm = native_record;
    // The path still ends in .xlsx, so the source format no longer agrees with the file, although
    // the layout policy does.
    xlsm["pageCount"]["supporting"]["sourceFormat"] = json::Value("xlsm");
    json::Value other_policy = native_record;
    // Here only the print area choice differs from the saved policy, which is enough for a
    // refusal.
    other_policy["pageCount"]["profile"]["policy"]["printAreas"] = json::Value("savedPrintAreasOrNativePrintRange");
    json::Value named_missing = native_record;
    const auto named_profile = pages::SpreadsheetCountingProfile::local_office_layout(
        1, SheetSelection::named({"Gone"}), office_render::PrintAreaPolicy::NativePrintRange);
    // The record and the settings both select the tab "Gone", so their policies agree. The refusal
    // then has to come from looking the name up among the sheets, where only S exists.
    named_missing["pageCount"]["profile"]["policy"] = json::to_value(
        office_render::OfficeLayoutPolicy::spreadsheet(SheetSelection::named({"Gone"}), office_render::PrintAreaPolicy::NativePrintRange));
    const SavedSettings named = settings_with(named_profile);

    json::Value estimated = workbook_record(parse(kEstimate));
    json::Value no_count = workbook_record(json::Value());
    // With pageCount gone there is no count whose route could be wrong, and the record is accepted
    // under the tab settings.
    no_count.as_object()->erase("pageCount");
    json::Value nested = parse(kBase);
    nested["correction"] = parse(R"({"kind":"reviewed"})");
    // The outer record is a PDF and the tab count sits only in its original result. The check has
    // to descend into originalResult to refuse it under the estimate route. This record goes to
    // the route check alone, not through validate_record.
    nested["originalResult"] = tab_record;

    struct Case {
        // Rows pair the same few records with different settings, so they refer to the locals
        // above instead of copying them.
        const json::Value& record;
        const SavedSettings* settings;
        std::string expected;
    };
    // Without settings, tab and native counts are refused with the same messages as under the
    // estimate route, while an estimate passes. Once a tab or native route is selected, an
    // estimate is refused as a substitute.
    const Case cases[] = {
        {tab_record, nullptr, "Tab assignment differs from the saved spreadsheet counting route"},
        {native_record, nullptr, "Native spreadsheet count lacks its selected saved route"},
        {estimated, nullptr, "<valid>"},
        {tab_record, &estimate, "Tab assignment differs from the saved spreadsheet counting route"},
        {native_record, &estimate, "Native spreadsheet count lacks its selected saved route"},
        {estimated, &native, "Spreadsheet estimate substituted for a different saved route"},
        {native_record, &native, "<valid>"},
        {xlsm, &native, "Native spreadsheet count differs from the selected saved policy"},
        {other_policy, &native, "Native spreadsheet count differs from the selected saved policy"},
        {named_missing, &named, "A selected tab is absent from the workbook"},
        {tab_record, &tab, "<valid>"},
        {other_version, &tab, "Tab assignment differs from the saved spreadsheet counting route"},
        {estimated, &tab, "Spreadsheet estimate substituted for a different saved route"},
        {no_count, &tab, "<valid>"},
        {nested, &estimate, "Tab assignment differs from the saved spreadsheet counting route"},
        {nested, &tab, "<valid>"},
        {estimated, &bad, "Use spreadsheet counting profile 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(route_message(c.record, c.settings), c.expected) << json::to_string(c.record);
}

// The blocks share one directory and depend on their order: the first leaves a finished
// tabs.quillmere, which the last one opens again.
TEST(SavedRoutes, DocumentsAreCheckedWhenFinishedAndOpened) {
    using office_render::SheetSelection;
    testing::TempDir dir;
    const auto tab_profile = pages::SpreadsheetCountingProfile::one_page_per_tab(1, SheetSelection::all());
    json::Value tab_record = workbook_record(
        xlsx::counting::tab_count({xlsx::counting::Tab{"S", "worksheet", "visible"}}, tab_profile, "xlsx", "quillmere-xlsx/1")
            .to_json_value());

    // Under the scan's own settings the tab count is stored; a writer with
    // the estimate route refuses it.
    scan::ScanOptions tabs;
    tabs.spreadsheet_counting_profile = tab_profile;
    {
        auto w = Writer::create(dir.path() / "tabs.quillmere", std::nullopt);
        ASSERT_TRUE(w.ok());
        // The options go in before the record, because append_value compares a count with the
        // route the writer already knows.
        ASSERT_TRUE(w->set_scan_options(tabs).ok());
        ASSERT_TRUE(w->append_value(tab_record).ok());
        // Finishing consumes the writer, so w must not be used after the move.
        ASSERT_TRUE(saved::fixture::finish_stated(std::move(w).value(), parse(R"({"status":"complete"})"), "completed").ok());
        auto r = Reader::open(dir.path() / "tabs.quillmere");
        ASSERT_TRUE(r.ok()) << r.error().message;
        // The pointer is asserted before it is read below; it also shows that the profile was
        // stored with the document and not just held by the writer.
        ASSERT_NE(r->spreadsheet_counting_profile(), nullptr);
        EXPECT_EQ(r->spreadsheet_counting_profile()->mode, pages::SpreadsheetCountingProfile::Mode::OnePagePerTab);

        auto e = Writer::create(dir.path() / "estimate.quillmere", std::nullopt);
        ASSERT_TRUE(e.ok());
        // Default options select the estimate route, so the same record that was stored above is
        // refused at the append, before anything is finished.
        ASSERT_TRUE(e->set_scan_options(scan::ScanOptions()).ok());
        auto refused = e->append_value(tab_record);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, msg::kTabRoute);
    }
    // Without settings the append passes, but the document cannot be
    // finished or opened with a count of another route.
    {
        // No options are set on this writer, so append_value has no route to compare with. The PDF
        // record goes in first to show that an ordinary record is not what blocks the document.
        fs::path doc = dir.path() / "nosettings.quillmere";
        auto w = Writer::create(doc, std::nullopt);
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w->append_value(parse(kBase)).ok());
        ASSERT_TRUE(w->append_value(tab_record).ok());
        // The reader opens the document while the writer is still alive and unfinished, so the
        // stored records are checked on opening and not just at the end.
        auto r = Reader::open(doc);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, msg::kTabRoute);
        // Finishing runs the check over the stored records as well, so the append that passed
        // earlier does not let the tab count through.
        auto done = saved::fixture::finish_stated(std::move(w).value(), parse(R"({"status":"complete"})"), "completed");
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().message, msg::kTabRoute);
    }
    // The document-wide check stops when cancelled.
    {
        // This document opened without error in the first block, and the settings below use the
        // same profile. A failure here can therefore only come from the cancellation.
        fs::path doc = dir.path() / "tabs.quillmere";
        auto c = sqlite::Connection::open(doc.string(), sqlite::OpenMode::ReadOnly, true);
        ASSERT_TRUE(c.ok());
        control::ScanControl control;
        // Cancelling before the call makes the result independent of timing and of how many
        // records the document holds.
        control.cancel();
        SavedSettings s = settings_with(tab_profile);
        auto r = validate_spreadsheet_routes(*c, &s, control);
        ASSERT_FALSE(r.ok());
        // The kind is compared so that a cancelled check stays distinct from a route mismatch.
        EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
    }
}

}  // namespace
}  // namespace quillmere::saved
