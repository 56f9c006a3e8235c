// The correction record, the corrected form of a record and the record
// helpers shared with retry and the report.
#include <gtest/gtest.h>

#include "saved/corrections.h"
#include "saved/validation.h"
#include "export_fixture.h"
#include "support/temp_dir.h"

namespace quillmere::saved::corrections {
namespace {

namespace fs = std::filesystem;
using fixture::parse;

// A file record whose three pages come from metrics.pdfPages; it carries no pageCount and no
// correction. The tests below parse it and change a few fields of the copy.
const char* kPdf =
    R"({"recordType":"file","kind":"file","relativePath":"docs/a.pdf","status":"ok","warnings":[],)"
    R"("metrics":{"pdfPages":3},"sizeBytes":900,"contentSha256":null})";
// An estimated one-page count beside a word count, so that the assignment test can show the first
// replaced and the second kept. This record has no kind field.
const char* kText =
    R"({"recordType":"file","relativePath":"notes.txt","status":"ok","warnings":[],"wordCount":120,"sizeBytes":40,)"
    R"("pageCount":{"pages":1,"basis":"estimated","method":"source-text-layout","methodVersion":"quillmere-source-text/1",)"
    R"("profile":{"kind":"sourceText","version":1},"limitations":[],"supporting":{}}})";

// Folds the result into one string, so that one table can list accepted corrections and error
// messages side by side. The final return is for a value outside the three enumerators, which the
// switch cannot rule out.
std::string read_text(std::string_view text) {
    auto c = correction_from_text(text);
    if (!c.ok()) return "error: " + c.error().message;
    switch (c->kind) {
        case Correction::Kind::Assigned: return "assigned " + std::to_string(c->pages);
        case Correction::Kind::Uncounted: return "uncounted";
        case Correction::Kind::Reviewed: return "reviewed";
    }
    return "?";
}

TEST(CorrectionRecord, ReadingRules) {
    // One message covers wrong type, wrong spelling and wrong range. The range is 1 to
    // 9223372036854775807, the largest signed 64-bit value; one more is refused. A string must be
    // digits only: 0012 reads as 12, while +12, a leading space, 12.0 and the empty string are
    // refused.
    const std::string too_big = "error: Pages must be a positive signed 64-bit integer";
    // Two layouts are read: an object with its fields in either order, and an array of kind then
    // pages. The kind is matched with its case, and a field that is repeated, unknown or not
    // wanted by the kind is an error.
    const struct {
        std::string_view text;
        std::string expected;  // a prefix of what read_text gives
    } cases[] = {
        {R"({"kind":"assigned","pages":"12"})", "assigned 12"},
        {R"({"pages":"0012","kind":"assigned"})", "assigned 12"},
        {R"({"kind":"assigned","pages":12})", "assigned 12"},
        {R"({"kind":"assigned","pages":"9223372036854775807"})", "assigned 9223372036854775807"},
        {R"(["assigned","12"])", "assigned 12"},
        {R"({"kind":"uncounted"})", "uncounted"},
        {R"( {"kind":"reviewed"} )", "reviewed"},
        {R"({"kind":"assigned","pages":"+12"})", too_big},
        {R"({"kind":"assigned","pages":"12.0"})", too_big},
        {R"({"kind":"assigned","pages":"0"})", too_big},
        {R"({"kind":"assigned","pages":"9223372036854775808"})", too_big},
        {R"({"kind":"assigned","pages":""})", too_big},
        {R"({"kind":"assigned","pages":" 12"})", too_big},
        {R"({"kind":"assigned","pages":0})", too_big},
        {R"({"kind":"assigned","pages":12.5})", too_big},
        {R"({"kind":"assigned","pages":-3})", too_big},
        {R"({"kind":"assigned","pages":null})", too_big},
        {R"({"kind":"assigned","pages":[1]})", too_big},
        {R"({"kind":"assigned"})", "error: missing field `pages`"},
        {R"({"kind":"assigned","pages":1,"pages":2})", "error: duplicate field `pages`"},
        {R"({"kind":"assigned","pages":1,"note":"x"})", "error: unknown field `note`, expected `pages`"},
        {R"({"kind":"uncounted","pages":1})", "error: unknown field `pages`, there are no fields"},
        {R"({"kind":"Reviewed"})", "error: unknown variant `Reviewed`, expected one of `assigned`, `uncounted`, `reviewed`"},
        {R"({"pages":1})", "error: missing field `kind`"},
        {R"({"kind":"reviewed","kind":"reviewed"})", "error: duplicate field `kind`"},
        {R"({"kind":3})", "error: invalid type"},
        {R"("reviewed")", "error: invalid type"},
        {R"(null)", "error: invalid type"},
        {R"({"kind":"reviewed"} {"kind":"reviewed"})", "error: trailing characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Just the start is compared, because messages read from text can end in a position that
        // the table leaves out. The full string is printed on a mismatch.
        EXPECT_EQ(read_text(c.text).substr(0, c.expected.size()), c.expected) << read_text(c.text);
    }
    // Errors read from text carry their position; the pages message stays a
    // JSON reading error.
    auto bad = correction_from_text(R"({"kind":"assigned","pages":"x"})");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, ErrorKind::Json);
    // Column 31 is the closing brace, the last of the 31 characters: the position is that of the
    // object's end, not of the bad value in columns 28 to 30.
    EXPECT_EQ(bad.error().message, "Pages must be a positive signed 64-bit integer at line 1 column 31");
}

TEST(CorrectionRecord, WrittenFormReadsBackAndNullIsUndo) {
    for (const Correction& c : {Correction::assigned(12), Correction::uncounted(), Correction::reviewed()}) {
        const json::Value written = c.to_json_value();
        auto back = correction_from_value(written);
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_EQ(*back, c);
    }
    EXPECT_EQ(json::to_string(Correction::assigned(12).to_json_value()), R"({"kind":"assigned","pages":12})");
    EXPECT_EQ(json::to_string(Correction::uncounted().to_json_value()), R"({"kind":"uncounted"})");

    auto undo = optional_correction_from_text("null");
    ASSERT_TRUE(undo.ok());
    // Two layers: the outer result says whether the text could be read, the inner optional whether
    // it names a correction. A null reads well and gives an empty optional.
    EXPECT_FALSE(undo->has_value());
    auto apply = optional_correction_from_text(R"(["assigned",3])");
    ASSERT_TRUE(apply.ok() && apply->has_value());
    EXPECT_EQ(**apply, Correction::assigned(3));
    EXPECT_FALSE(correction_from_text("null").ok()) << "the plain reader has no undo";
}

TEST(CorrectionRecord, ChangedRecords) {
    const json::Value pdf = parse(kPdf);
    const json::Value issue =
        parse(R"({"recordType":"discoveryIssue","relativePath":"locked","status":"inaccessible","warnings":["x"],"coverageIssue":true})");

    // Reviewed changes nothing, whatever the record.
    for (const json::Value& r : {pdf, issue}) {
        auto same = changed(r, Correction::reviewed());
        ASSERT_TRUE(same.ok());
        EXPECT_EQ(*same, r);
    }

    // Each patch changes one field of a record that could otherwise be corrected, so each shows a
    // separate ground for refusal. The last one shows that a ZIP is also known by its extension,
    // even in capitals.
    const struct {
        const char* patch;
    } refused[] = {
        {R"({"recordType":"discoveryIssue"})"},
        {R"({"kind":"directory"})"},
        {R"({"kind":"entry"})"},
        {R"({"status":"archiveExpanded"})"},
        {R"({"relativePath":"mail/Box.ZIP"})"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.patch);
        json::Value r = pdf;
        const json::Value patch = parse(c.patch);
        for (const auto& [k, v] : *patch.as_object()) r[k] = v;
        for (const Correction& correction : {Correction::assigned(1), Correction::uncounted()}) {
            auto out = changed(r, correction);
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.error().message, "Change individual files, not folders or ZIP containers");
        }
    }
    // A correction built in code has not passed the text reader, so changed() checks the upper
    // limit itself and gives the same message.
    EXPECT_EQ(changed(pdf, Correction::assigned(kMaxAssignedPages + 1)).error().message,
              "Pages must be a positive signed 64-bit integer");

    auto uncounted = changed(pdf, Correction::uncounted());
    ASSERT_TRUE(uncounted.ok());
    // Starting from the original and editing five fields also shows that the rest, such as the
    // size of 900, is left alone. metrics and pageCount become null instead of being removed, and
    // pageCount is added although the record had none.
    json::Value expected = pdf;
    expected["status"] = "unsupported";
    expected["metrics"] = json::Value();
    expected["warnings"] = json::Value::array();
    expected["coverageIssue"] = false;
    expected["pageCount"] = json::Value();
    EXPECT_EQ(*uncounted, expected) << json::to_string(*uncounted);

    auto assigned = changed(parse(kText), Correction::assigned(12));
    ASSERT_TRUE(assigned.ok());
    // The estimated pageCount is replaced as a whole: its basis, method and profile give way to
    // those of the assignment, and nothing of the old count is mixed in.
    EXPECT_EQ(json::to_string(*assigned->get("pageCount")),
              R"({"basis":"assigned","limitations":["Assigned by you; the file was not measured"],)"
              R"("method":"user-assignment","methodVersion":"quillmere-correction/1","pages":12,)"
              R"("profile":{"kind":"file","version":1},"supporting":{"chosenByUser":true,"measurementAvailable":false}})");
    EXPECT_EQ(*assigned->get("wordCount"), json::Value(120)) << "a word count survives an assignment";
    EXPECT_TRUE(validate_record(*assigned).ok());
}

TEST(CorrectionRecord, StoredAnnotationsCompareAsJson) {
    json::Value original = parse(kPdf);
    json::Value corrected = original;
    corrected["correction"] = parse(R"({"kind":"reviewed"})");
    corrected["originalResult"] = original;
    corrected["originalResult"]["archive"] = json::Value();  // null and missing are the same
    EXPECT_TRUE(validate_annotations(corrected).ok());
    // Reviewed leaves the fields as they were, so a status that differs from originalResult cannot
    // have come from it and the pair no longer fits.
    corrected["status"] = "damaged";
    EXPECT_EQ(validate_annotations(corrected).error().message, "Saved correction does not match its original result");
}

TEST(CorrectionRecord, RecordHelpers) {
    const json::Value pdf = parse(kPdf);
    json::Value annotated = pdf;
    // The index, the correction and the earlier result are added around a record and are not part
    // of its own result; raw() takes them off and must give back the plain record.
    annotated["recordIndex"] = 4;
    annotated["correction"] = parse(R"({"kind":"reviewed"})");
    annotated["originalResult"] = pdf;
    EXPECT_EQ(raw(annotated), pdf);

    json::Value baseline = pdf;
    baseline["wordCount"] = 7;
    json::Value with_baseline = annotated;
    with_baseline["correctionResult"] = baseline;
    // Addresses are compared: with no correction the function returns the record it was given, not
    // a copy, so the reference is good only while that record lives.
    EXPECT_EQ(&measurement_base(pdf), &pdf);
    EXPECT_EQ(measurement_base(annotated), pdf);
    // correctionResult comes before originalResult when both are present.
    EXPECT_EQ(measurement_base(with_baseline), baseline);
    json::Value only_original = pdf;
    only_original["originalResult"] = baseline;
    EXPECT_EQ(&measurement_base(only_original), &only_original) << "without a correction the record itself";

    // measured needs a page number of zero or more: 0 passes, -1 and an empty pageCount do not.
    // The rule needs the unsupported status and a warning with the path's extension in lower case,
    // so B.XYZ matches .xyz but not .XYZ. resolved needs a correction that can be read, which a
    // kind of 7 is not.
    const struct {
        const char* record;
        bool measured, rule, resolved;
    } cases[] = {
        {R"({"status":"ok","metrics":{"pdfPages":0}})", true, false, false},
        {R"({"status":"ok","pageCount":{"pages":1}})", true, false, false},
        {R"({"status":"ok","metrics":{"pdfPages":-1}})", false, false, false},
        {R"({"status":"passwordRequired","pageCount":{}})", false, false, false},
        {R"({"status":"unsupported","relativePath":"a/B.XYZ","warnings":["Extension .xyz: pages uncounted by rule"]})", false, true, false},
        {R"({"status":"unsupported","relativePath":"a/B.XYZ","warnings":["Extension .XYZ: pages uncounted by rule"]})", false, false, false},
        {R"({"status":"ok","relativePath":"b.xyz","warnings":["Extension .xyz: pages uncounted by rule"]})", false, false, false},
        {R"({"status":"ok","correction":{"kind":"reviewed"}})", false, false, true},
        {R"({"status":"ok","correction":{"kind":"assigned","pages":2}})", false, false, true},
        {R"({"status":"ok","correction":{"kind":7}})", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        const json::Value r = parse(c.record);
        EXPECT_EQ(measured(r), c.measured);
        EXPECT_EQ(uncounted_rule(r), c.rule);
        EXPECT_EQ(resolved(r), c.resolved);
    }
}

TEST(CorrectionRecord, ReadsOneStoredRecordByIndex) {
    testing::TempDir dir;
    const fs::path doc = dir.path() / "scan.quillmere";
    fixture::build_scan(doc, {fixture::pdf_record("a.pdf"), fixture::pdf_record("b.pdf")});
    auto reader = Reader::open(doc);
    ASSERT_TRUE(reader.ok()) << reader.error().message;

    auto second = record(*reader, 2);
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(*second->get("relativePath"), json::Value("b.pdf"));
    EXPECT_EQ(record(*reader, -1).error().message, "Invalid record index");
    // Indexes start at 1, so with two records 0 and 3 are the nearest values outside. Both give a
    // message with the number, while -1 is refused with a message of its own.
    for (std::int64_t missing : {0, 3}) {
        auto none = record(*reader, missing);
        ASSERT_FALSE(none.ok());
        EXPECT_EQ(none.error().kind, ErrorKind::Invalid);
        EXPECT_EQ(none.error().message, "No saved record " + std::to_string(missing));
    }
}

TEST(CorrectionRecord, CorrectedRecordWithoutKindsStoresAndReadsBack) {
    // A corrected record whose own result and earlier result both lack "kind"
    // (as a legacy journal holds them) is stored and read back: the record
    // gets its kind, the earlier result is kept as it came.
    json::Value original = parse(kPdf);
    original.as_object()->erase("kind");
    auto corrected = changed(original, Correction::assigned(4));
    ASSERT_TRUE(corrected.ok()) << corrected.error().message;
    (*corrected)["originalResult"] = original;
    (*corrected)["correction"] = Correction::assigned(4).to_json_value();

    testing::TempDir dir;
    const fs::path doc = dir.path() / "scan.quillmere";
    fixture::build_scan(doc, {*corrected});
    auto reader = Reader::open(doc);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    auto stored = record(*reader, 1);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(*stored->get("kind"), json::Value("file"));
    // get() gives a null pointer for a missing key, so this shows that storing filled in the kind
    // at the top level but not inside originalResult.
    EXPECT_EQ(stored->get("originalResult")->get("kind"), nullptr);
}

}  // namespace
}  // namespace quillmere::saved::corrections
