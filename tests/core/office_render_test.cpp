/*
 * Pins the rules for the values that pass between a page count request, a renderer and a stored
 * result: layout policies, text limits, receipts, replies and the counts themselves. The helpers
 * context, rendered and native build values that pass validation by default, and mutated changes a
 * copy before judging it, so a refusal can be traced to the change. Reading JSON and validating it
 * are separate steps: a value may read well and still be refused, and the expected message shows
 * which step refused it. The last test covers the case without a provider, where a stop still sets
 * the status.
 */
#include "office_render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control.h"
#include "base/json.h"
#include "pages.h"
#include "scan.h"
#include "support/stops.h"

namespace quillmere::office_render {
namespace {

using pages::PageBasis;
using pages::PageCount;

std::optional<std::string> ok() { return std::nullopt; }

// Returns a marker text when the input is accepted, since a successful result has no error to
// print. A test that expects an error then fails with a readable difference.
template <class T>
std::string read_error(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r.ok() ? std::string("<read>") : r.error().to_string();
}

// ---------------------------------------------------------------- policy

TEST(OfficeRenderPolicy, Writing) {
    EXPECT_EQ(json::to_text(OfficeLayoutPolicy::word()), R"({"kind":"wordCurrentPrintSettings"})");
    const auto sheet = OfficeLayoutPolicy::spreadsheet(SheetSelection::visible(), PrintAreaPolicy::SavedPrintAreasOrNativePrintRange);
    EXPECT_EQ(json::to_text(sheet),
              R"({"kind":"spreadsheet","sheets":{"kind":"visible"},"printAreas":"savedPrintAreasOrNativePrintRange"})");
    // to_text keeps the members in the order of the type, sheets before printAreas, while the
    // route through a json::Value sorts them by name, printAreas before sheets. Both forms must
    // read back to the same policy.
    EXPECT_EQ(json::to_string(json::to_value(sheet)),
              R"({"kind":"spreadsheet","printAreas":"savedPrintAreasOrNativePrintRange","sheets":{"kind":"visible"}})");
    EXPECT_EQ(json::to_text(SheetSelection::all()), R"({"kind":"all"})");
    // Writing neither sorts, trims nor removes duplicates: the repeated b and the leading space
    // survive. Refusing a repeated name is the work of validate.
    EXPECT_EQ(json::to_text(SheetSelection::named({"b", " a", "b"})), R"({"kind":"named","names":["b"," a","b"]})");
    EXPECT_EQ(json::to_text(PrintAreaPolicy::NativePrintRange), R"("nativePrintRange")");

    for (const auto& p : {OfficeLayoutPolicy::word(), sheet,
                          OfficeLayoutPolicy::spreadsheet(SheetSelection::named({"X", "y"}), PrintAreaPolicy::NativePrintRange)}) {
        EXPECT_EQ(*json::from_text<OfficeLayoutPolicy>(json::to_text(p)), p);
        EXPECT_EQ(*json::from_value<OfficeLayoutPolicy>(json::to_value(p)), p);
    }
}

TEST(OfficeRenderPolicy, Reading) {
    // The kind may come after the members it governs, so the reader has to keep names until it
    // knows the alternative.
    auto named = json::from_text<SheetSelection>(R"({"names":["a"],"kind":"named"})");
    ASSERT_TRUE(named.ok()) << named.error().to_string();
    EXPECT_EQ(*named, SheetSelection::named({"a"}));
    // Alternatives without members pass over every other member.
    auto visible = json::from_text<SheetSelection>(R"({"kind":"visible","names":["a"],"x":1})");
    ASSERT_TRUE(visible.ok()) << visible.error().to_string();
    EXPECT_EQ(*visible, SheetSelection::visible());
    EXPECT_TRUE(visible->names.empty());
    auto word = json::from_text<OfficeLayoutPolicy>(R"({"x":[1],"kind":"wordCurrentPrintSettings"})");
    ASSERT_TRUE(word.ok()) << word.error().to_string();
    EXPECT_EQ(*word, OfficeLayoutPolicy::word());
    auto empty = json::from_text<SheetSelection>(R"({"kind":"named","names":[]})");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->names.empty());

    // The columns show when a fault is noticed. The repeated key is reported at once, at its
    // closing quote in column 20. A missing kind is known only at the closing brace, column 12,
    // and so is a missing names, column 16.
    EXPECT_EQ(read_error<SheetSelection>(R"({"kind":"all","kind":"all"})"), "duplicate field `kind` at line 1 column 20");
    EXPECT_EQ(read_error<SheetSelection>(R"({"names":[]})"), "missing field `kind` at line 1 column 12");
    EXPECT_EQ(read_error<SheetSelection>(R"({"kind":"Visible"})"),
              "unknown variant `Visible`, expected one of `visible`, `all`, `named` at line 1 column 17");
    EXPECT_EQ(read_error<SheetSelection>(R"({"kind":"named"})"), "missing field `names` at line 1 column 16");
    // The stray x stands in columns 28 to 30, yet the error names column 33, the closing brace:
    // the members are judged after the whole object has been read. The wrong element type below is
    // likewise placed at its closing brace, column 28.
    EXPECT_EQ(read_error<SheetSelection>(R"({"kind":"named","names":[],"x":1})"),
              "unknown field `x`, expected `names` at line 1 column 33");
    EXPECT_EQ(read_error<SheetSelection>(R"({"kind":"named","names":[1]})"),
              "invalid type: integer `1`, expected a string at line 1 column 28");
    EXPECT_FALSE(json::from_text<SheetSelection>(R"(["all"])").ok());
    EXPECT_FALSE(json::from_text<SheetSelection>(R"("all")").ok());

    EXPECT_EQ(read_error<PrintAreaPolicy>(R"("native")"),
              "unknown variant `native`, expected `savedPrintAreasOrNativePrintRange` or `nativePrintRange` "
              "at line 1 column 8");
    EXPECT_FALSE(json::from_text<PrintAreaPolicy>(R"({"nativePrintRange":null})").ok());
    EXPECT_EQ(*json::from_text<PrintAreaPolicy>(R"("nativePrintRange")"), PrintAreaPolicy::NativePrintRange);

    EXPECT_EQ(read_error<OfficeLayoutPolicy>(R"({"kind":"spreadsheet","sheets":{"kind":"all"}})"),
              "missing field `printAreas` at line 1 column 46");
    // Member names are case sensitive. Kind is passed over as an unknown member, and the object
    // then ends at column 22 without a kind.
    EXPECT_EQ(read_error<OfficeLayoutPolicy>(R"({"Kind":"spreadsheet"})"), "missing field `kind` at line 1 column 22");
    EXPECT_FALSE(json::from_text<OfficeLayoutPolicy>(
                     R"({"kind":"spreadsheet","sheets":{"kind":"all"},"printAreas":"nativePrintRange","x":1})")
                     .ok());
}

TEST(OfficeRenderPolicy, Validation) {
    const auto named = [](std::vector<std::string> names) {
        return OfficeLayoutPolicy::spreadsheet(SheetSelection::named(std::move(names)), PrintAreaPolicy::NativePrintRange)
            .validate();
    };
    const std::string count(kSelectNamedSheets), name(kInvalidSheetName);
    EXPECT_EQ(named({}), count);
    std::vector<std::string> many;
    for (int i = 0; i < 256; ++i) many.push_back("S" + std::to_string(i));
    EXPECT_EQ(named(many), ok());
    many.push_back("\t");  // 257 names, one of them invalid: the count decides
    EXPECT_EQ(named(many), count);
    // A name may have 1024 letters and no more. The letters are ASCII, so bytes and characters
    // give the same number here.
    EXPECT_EQ(named({std::string(1024, 'a')}), ok());
    EXPECT_EQ(named({std::string(1025, 'a')}), name);
    // Names that differ only in case count as duplicates, so Data and data collide. Spaces are not
    // trimmed before the comparison, so Data and the same word with a leading space are two names.
    EXPECT_EQ(named({"Data", "data"}), name);
    EXPECT_EQ(named({"Data", " Data"}), ok());
    EXPECT_EQ(named({"   "}), name);
    // No-break spaces alone make a blank name, just as plain spaces do. The control check reaches
    // past the tab too: U+007F and U+0085 are refused, while a plain space inside a name is fine.
    EXPECT_EQ(named({"\u00A0\u00A0"}), name);
    EXPECT_EQ(named({"a b"}), ok());
    EXPECT_EQ(named({"a\tb"}), name);
    EXPECT_EQ(named({"a\u007Fb"}), name);
    EXPECT_EQ(named({"a\u0085b"}), name);
    EXPECT_EQ(named({"ok", ""}), name);
    EXPECT_EQ(OfficeLayoutPolicy::word().validate(), ok());
    EXPECT_EQ(OfficeLayoutPolicy::spreadsheet(SheetSelection::all(), PrintAreaPolicy::NativePrintRange).validate(), ok());
    EXPECT_EQ(check_sheet_names({"a"}), std::nullopt);
    EXPECT_EQ(check_sheet_names({}), SheetNamesFault::Count);
}

// ---------------------------------------------------------------- texts

TEST(OfficeRenderTexts, Rules) {
    // 256 characters is the longest text and 2048 the longest limitation. Blank text and control
    // characters are refused, but spaces at the ends are allowed, as in the version with a space
    // on both sides.
    EXPECT_TRUE(text(std::string(256, 'v')));
    EXPECT_FALSE(text(std::string(257, 'v')));
    EXPECT_FALSE(text("   "));
    EXPECT_FALSE(text(""));
    EXPECT_FALSE(text("a\tb"));
    EXPECT_FALSE(text("a\u0085b"));
    EXPECT_TRUE(text(" 16.80 "));
    EXPECT_TRUE(limitation_text(std::string(2048, 'l')));
    EXPECT_FALSE(limitation_text(std::string(2049, 'l')));

    const std::string digest(64, 'a');
    EXPECT_TRUE(digest_text(digest));
    EXPECT_TRUE(digest_text("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    // Uppercase is refused, so equal digests are equal strings and can be compared without
    // folding. The letter g is the first one past the hex digits.
    EXPECT_FALSE(digest_text(std::string(64, 'A')));
    EXPECT_FALSE(digest_text(std::string(63, 'a')));
    EXPECT_FALSE(digest_text(std::string(65, 'a')));
    EXPECT_FALSE(digest_text(std::string(64, 'g')));

    // The flag asks for spreadsheet formats when true and word-processing formats when false. The
    // extension is matched without regard to case and returned in lowercase, so REPORT.DOCX gives
    // docx with false and nothing with true.
    EXPECT_EQ(source_format("a/REPORT.DOCX", false), "docx");
    EXPECT_EQ(source_format("a/REPORT.DOCX", true), std::nullopt);
    EXPECT_EQ(source_format("b.Doc", false), "doc");
    EXPECT_EQ(source_format("b.xlsb", true), "xlsb");
    EXPECT_EQ(source_format("b.XLS", true), "xls");
    // Macro-enabled and other document types have no route under either flag. README has no
    // extension, and .docx is a name that starts with a dot, which std::filesystem also treats as
    // having none.
    for (const char* path : {"a.docm", "a.xlsm", "a.rtf", "a.odt", "README", ".docx"}) {
        EXPECT_EQ(source_format(path, false), std::nullopt) << path;
        EXPECT_EQ(source_format(path, true), std::nullopt) << path;
    }
}

// A context that passes validation and shows what the fields may hold: the ids use a dot, a hyphen
// and an underscore, while the version contains a space, which an id may not.
OfficeRenderContext context() {
    return OfficeRenderContext{"com.example.Word", "16.80 (23121017)", std::string(64, 'e'), "system-fonts",
                               std::string(64, 'f'), "print_layout-1"};
}

TEST(OfficeRenderTexts, Context) {
    EXPECT_EQ(context().validate(), ok());
    const std::string incomplete = "Office renderer context is incomplete";
    const auto with = [](auto change) {
        OfficeRenderContext c = context();
        change(c);
        return c.validate();
    };
    EXPECT_EQ(with([](auto& c) { c.renderer_id = std::string(128, 'x'); }), ok());
    EXPECT_EQ(with([](auto& c) { c.renderer_id = std::string(129, 'x'); }), incomplete);
    // A space or a slash makes an id unusable, and so does empty text. An id ends at 128
    // characters, but the version is free text with a limit of 256.
    EXPECT_EQ(with([](auto& c) { c.renderer_id = "a b"; }), incomplete);
    EXPECT_EQ(with([](auto& c) { c.font_policy_id = "a/b"; }), incomplete);
    EXPECT_EQ(with([](auto& c) { c.layout_policy_id = ""; }), incomplete);
    EXPECT_EQ(with([](auto& c) { c.renderer_executable_sha256 = std::string(64, 'E'); }), incomplete);
    EXPECT_EQ(with([](auto& c) { c.font_context_sha256 = std::string(63, 'f'); }), incomplete);
    EXPECT_EQ(with([](auto& c) { c.renderer_version = std::string(256, 'v'); }), ok());
    EXPECT_EQ(with([](auto& c) { c.renderer_version = std::string(257, 'v'); }), incomplete);
    EXPECT_EQ(with([](auto& c) { c.renderer_version = "  "; }), incomplete);
}

// ---------------------------------------------------------------- stored counts

const std::string kSha(64, 'a');

PageCount rendered(OfficeLayoutPolicy policy = OfficeLayoutPolicy::word(), std::string format = "docx") {
    // Taken before policy is moved into the profile below; asking the moved-from policy afterwards
    // would not be reliable.
    const bool sheet = policy.is_spreadsheet();
    PageCount c;
    c.pages = 5;
    c.basis = PageBasis::Rendered;
    c.method = sheet ? "spreadsheet-rendered-pdf" : "word-rendered-pdf";
    c.method_version = "quillmere-office-render/1";
    c.limitations = {std::string(kLayoutLimitation), "Receipt note"};
    c.profile = json::to_value(CountProfile{"officeRendered", 1, sheet ? OfficeDocumentKind::Spreadsheet : OfficeDocumentKind::Word,
                                            std::move(policy), context()});
    c.supporting = json::to_value(CountSupporting{std::move(format), kSha, kSha, std::string(64, 'b'), "11.3.0", false});
    return c;
}

// A native count rests on a page statistic and not on a PDF, so its provenance has no PDF digest
// or counter version. It carries a second fixed limitation about that statistic.
PageCount native() {
    PageCount c;
    c.pages = 12;
    c.basis = PageBasis::Rendered;
    c.method = "word-native-pagination";
    c.method_version = "quillmere-office-native-pages/1";
    c.limitations = {std::string(kLayoutLimitation), std::string(kStatisticLimitation)};
    c.profile = json::to_value(CountProfile{"officeNativePages", 1, OfficeDocumentKind::Word, OfficeLayoutPolicy::word(), context()});
    c.supporting = json::to_value(NativeCountSupporting{"doc", kSha, kSha, NativeOfficeStatistic::WordRepaginatedPages, false});
    return c;
}

// Takes the count by value, so a change works on a copy and the caller's base stays as it was.
template <class F>
std::optional<std::string> mutated(PageCount c, F change) {
    change(c);
    return validate_count(c);
}

TEST(OfficeRenderCounts, Recognition) {
    EXPECT_TRUE(is_count(rendered()));
    EXPECT_TRUE(is_count(native()));
    EXPECT_FALSE(is_count(PageCount::pdf(3, "11.3.0")));
    // An ordinary PDF count turns into an Office count through its profile kind alone. With the
    // kind in the wrong case it is no longer recognised, and then the method name alone is enough.
    // Matching either sign keeps a half-altered Office count under the Office rules.
    PageCount c = PageCount::pdf(3, "11.3.0");
    c.profile["kind"] = "officeNativePages";
    EXPECT_TRUE(is_count(c));
    c.profile["kind"] = "OfficeNativePages";
    EXPECT_FALSE(is_count(c));
    c.method = "spreadsheet-rendered-pdf";
    EXPECT_TRUE(is_count(c));
}

TEST(OfficeRenderCounts, RenderedRules) {
    const std::string inconsistent = "Inconsistent Office-rendered page count";
    EXPECT_EQ(validate_count(rendered()), ok());
    const auto sheet_policy =
        OfficeLayoutPolicy::spreadsheet(SheetSelection::named({"A"}), PrintAreaPolicy::NativePrintRange);
    EXPECT_EQ(validate_count(rendered(sheet_policy, "xlsb")), ok());
    // The format has to fit the kind of policy and be stored in lowercase. A spreadsheet policy
    // accepts xlsb but not docx, a word policy refuses DOCX although it accepts docx, and docm
    // fails under both.
    EXPECT_EQ(validate_count(rendered(sheet_policy, "docx")), inconsistent);
    EXPECT_EQ(validate_count(rendered(OfficeLayoutPolicy::word(), "DOCX")), inconsistent);
    EXPECT_EQ(validate_count(rendered(OfficeLayoutPolicy::word(), "docm")), inconsistent);
    EXPECT_EQ(validate_count(rendered(sheet_policy, "docm")), inconsistent);
    // Valid in every consistency check, refused by the policy rule.
    EXPECT_EQ(validate_count(rendered(OfficeLayoutPolicy::spreadsheet(SheetSelection::named({"Q", "q"}),
                                                                      PrintAreaPolicy::NativePrintRange),
                                      "xlsx")),
              std::string(kInvalidSheetName));

    const PageCount base = rendered();
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.pages = 0; }), inconsistent);
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.pages = 5000000; }), ok());
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.basis = PageBasis::Counted; }), inconsistent);
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.method = "spreadsheet-rendered-pdf"; }), inconsistent);
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.method_version = "quillmere-office-render/2"; }), inconsistent);
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.profile["version"] = 2; }), inconsistent);
    // Version 2 can be read and then fails the comparison, so it is inconsistent. 4294967296 is 2
    // to the power of 32, one more than an unsigned 32-bit number holds; it already fails in
    // reading, so the message is about an invalid profile.
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.profile["version"] = std::uint64_t{4294967296}; }),
              "Invalid Office-rendered profile");
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.profile["extra"] = 1; }), "Invalid Office-rendered profile");
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.profile.as_object()->erase("context"); }), "Invalid Office-rendered profile");
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.profile["context"]["rendererId"] = json::Value(); }),
              "Invalid Office-rendered profile");
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.profile["documentKind"] = "spreadsheet"; }), inconsistent);
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.profile["documentKind"] = "Word"; }), "Invalid Office-rendered profile");
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.supporting["extra"] = 1; }), "Invalid Office-rendered provenance");
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.supporting["sourceSha256"] = std::string(64, 'A'); }), inconsistent);
    // The two digests differ in case alone, and the changed source digest is well formed by
    // itself. The uppercase copy digest still makes the count inconsistent.
    EXPECT_EQ(mutated(base, [](PageCount& c) {
                  c.supporting["sourceSha256"] = std::string(64, 'c');
                  c.supporting["inputCopySha256"] = std::string(64, 'C');
              }),
              inconsistent);
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.supporting["renderedPdfSha256"] = "x"; }), inconsistent);
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.supporting["pdfCounterVersion"] = std::string(256, 'v'); }), ok());
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.supporting["pdfCounterVersion"] = std::string(257, 'v'); }), inconsistent);
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.supporting["pdfCounterVersion"] = " "; }), inconsistent);
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.supporting["originalPageVerified"] = true; }), inconsistent);
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.limitations.push_back(std::string(2048, 'l')); }), ok());
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.limitations.push_back(std::string(2049, 'l')); }), inconsistent);
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.limitations.push_back(""); }), inconsistent);
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.limitations.push_back("a\tb"); }), inconsistent);
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.limitations.erase(c.limitations.begin()); }), inconsistent);
    // The base has two limitations, and resize adds 31 copies of the same note to reach 33: the
    // fixed layout limitation and 32 other notes. One more is refused. Repeated notes are no
    // fault.
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.limitations.resize(33, "same"); }), ok());
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.limitations.resize(34, "same"); }), inconsistent);
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.profile["context"]["rendererId"] = "a b"; }),
              "Office renderer context is incomplete");
}

TEST(OfficeRenderCounts, NativeRules) {
    const std::string inconsistent = "Inconsistent native Office page count";
    EXPECT_EQ(validate_count(native()), ok());
    EXPECT_EQ(validate_native_count(native()), ok());
    const PageCount base = native();
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.pages = 1000000; }), ok());
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.pages = 1000001; }), inconsistent);
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.pages = 0; }), inconsistent);
    // Two fixed limitations plus 32 notes make 34, one more than the rendered route allows,
    // because the statistic limitation takes a place of its own.
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.limitations.resize(34, "same"); }), ok());
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.limitations.resize(35, "same"); }), inconsistent);
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.limitations.pop_back(); }), inconsistent);
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.supporting["sourceFormat"] = "xlsx"; }), inconsistent);
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.supporting["nativeStatistic"] = "pages"; }),
              "Invalid native Office page provenance");
    // A rendered PDF digest is a member the native provenance does not know, so reading fails and
    // the message is about the provenance.
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.supporting["renderedPdfSha256"] = std::string(64, 'b'); }),
              "Invalid native Office page provenance");
    // With a number as kind the profile no longer marks the count as native, but the method still
    // does, so the native rules get it and report the profile as invalid.
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.profile["kind"] = 1; }), "Invalid native Office page profile");
    EXPECT_EQ(mutated(base, [](PageCount& c) {
                  c.profile["policy"] = json::to_value(
                      OfficeLayoutPolicy::spreadsheet(SheetSelection::all(), PrintAreaPolicy::NativePrintRange));
              }),
              inconsistent);
    // Judged as native by either sign.
    EXPECT_EQ(mutated(base, [](PageCount& c) { c.method = "word-rendered-pdf"; }), inconsistent);
}

TEST(OfficeRenderCounts, ThroughPageCountValidate) {
    EXPECT_EQ(rendered().validate(), ok());
    EXPECT_EQ(native().validate(), ok());
    PageCount c = native();
    c.pages = 0;
    EXPECT_EQ(c.validate(), "Inconsistent native Office page count");
    // A stored count read back from its sorted text is judged the same way.
    auto back = PageCount::from_json_text(rendered().to_json_text());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->validate(), ok());
}

// ---------------------------------------------------------------- request and reply

std::string context_json() { return json::to_text(context()); }

std::string complete_reply(std::string extra = "") {
    return R"({"state":"complete","context":)" + context_json() +
           R"(,"appliedPolicy":{"kind":"wordCurrentPrintSettings"},"limitations":[])" + extra + "}";
}

// Builds empty arrays inside one another. Placed in a reply, the outer object adds a level:
// nesting(126) gives 127 levels and reads, nesting(127) gives 128 and is refused.
std::string nesting(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(OfficeRenderReply, Reading) {
    auto complete = read_reply(complete_reply());
    ASSERT_TRUE(complete.ok()) << complete.error().to_string();
    const auto* c = std::get_if<OfficeRenderOutcome::Complete>(&complete->value);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->receipt, (OfficeRenderReceipt{context(), OfficeLayoutPolicy::word(), {}}));

    const std::string receipt = R"({"limitations":["a"],"appliedPolicy":{"kind":"wordCurrentPrintSettings"},"context":)" +
                                context_json() + "}";
    // The state comes last here, so the reader must hold the other members until then. The page
    // number is the largest unsigned 64-bit value: reading checks that it fits, and the limit of
    // 1000000 applies when a native count is validated.
    auto native = read_reply(R"({"statistic":"wordRepaginatedPages","pages":18446744073709551615,"receipt":)" + receipt +
                             R"(,"state":"nativePages"})");
    ASSERT_TRUE(native.ok()) << native.error().to_string();
    EXPECT_EQ(std::get<OfficeRenderOutcome::NativePages>(native->value).pages, UINT64_MAX);

    // Whitespace around the object is allowed. A failed reply with status ok is odd but readable;
    // the reader does not judge how the two fit together.
    auto failed = read_reply("\t{\"reason\":\"Excel refused\",\"status\":\"ok\",\"state\":\"failed\"}\r\n ");
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ(std::get<OfficeRenderOutcome::Failed>(failed->value),
              (OfficeRenderOutcome::Failed{scan::Status::Ok, "Excel refused"}));

    auto pending = read_reply(R"({"state":"cleanupPending","reason":"r","ownership":null})");
    ASSERT_TRUE(pending.ok());
    EXPECT_TRUE(std::get<OfficeRenderOutcome::CleanupPending>(pending->value).ownership.is_null());
    auto deep = read_reply(R"({"state":"cleanupPending","reason":"r","ownership":)" + nesting(126) + "}");
    EXPECT_TRUE(deep.ok());
    auto slash = read_reply(R"({"ownership":{"folder":"\/tmp\/x"},"reason":"r","state":"cleanupPending"})");
    ASSERT_TRUE(slash.ok());
    EXPECT_EQ(json::to_string(std::get<OfficeRenderOutcome::CleanupPending>(slash->value).ownership),
              R"({"folder":"/tmp/x"})");

    const std::string failed_tail = R"(,"reason":"r"})";
    // The label names why a text is refused. 12.0 and 1e2 are whole numbers but not written as
    // integers, and 18446744073709551616 is 2 to the power of 64, one past the largest value
    // accepted above. A reply whose reason alone has 65536 letters is over the capacity. The byte
    // C3 opens a two-byte UTF-8 character that the closing quote cuts off. For the extra receipt
    // member, substr drops the receipt's closing brace so that x lands inside it.
    const std::vector<std::pair<std::string, std::string>> unreadable = {
        {"extra member", complete_reply(R"(,"pages":1)")},
        {"no state", R"({"status":"ok","reason":"r"})"},
        {"two states", R"({"state":"failed","state":"failed","status":"ok","reason":"r"})"},
        {"state in other case", R"({"state":"Failed","status":"ok","reason":"r"})"},
        {"state not a string", R"({"state":null,"status":"ok","reason":"r"})"},
        {"array form", R"(["failed","ok","r"])"},
        {"second value", R"({"state":"failed","status":"ok","reason":"r"} {})"},
        {"trailing zero byte", std::string(R"({"state":"failed","status":"ok","reason":"r"})") + '\0'},
        {"status in other case", R"({"state":"failed","status":"Ok")" + failed_tail},
        {"status object form", R"({"state":"failed","status":{"ok":null})" + failed_tail},
        {"reason null", R"({"state":"failed","status":"ok","reason":null})"},
        {"pages with fraction", R"({"state":"nativePages","pages":12.0,"statistic":"wordRepaginatedPages","receipt":)" +
                                    receipt + "}"},
        {"pages with exponent", R"({"state":"nativePages","pages":1e2,"statistic":"wordRepaginatedPages","receipt":)" +
                                    receipt + "}"},
        {"negative pages", R"({"state":"nativePages","pages":-1,"statistic":"wordRepaginatedPages","receipt":)" +
                               receipt + "}"},
        {"pages past 64 bits", R"({"state":"nativePages","pages":18446744073709551616,"statistic":"wordRepaginatedPages","receipt":)" +
                                   receipt + "}"},
        {"other statistic", R"({"state":"nativePages","pages":1,"statistic":"pages","receipt":)" + receipt + "}"},
        {"receipt member extra", R"({"state":"nativePages","pages":1,"statistic":"wordRepaginatedPages","receipt":)" +
                                     receipt.substr(0, receipt.size() - 1) + R"(,"x":1}})"},
        {"limitation not a string", R"({"state":"complete","context":)" + context_json() +
                                        R"(,"appliedPolicy":{"kind":"wordCurrentPrintSettings"},"limitations":[null]})"},
        {"context member missing", R"({"state":"complete","context":{"rendererId":"x"},"appliedPolicy":{"kind":"wordCurrentPrintSettings"},"limitations":[]})"},
        {"nesting past 127", R"({"state":"cleanupPending","reason":"r","ownership":)" + nesting(127) + "}"},
        {"invalid UTF-8", "{\"state\":\"failed\",\"status\":\"ok\",\"reason\":\"\xC3\"}"},
        {"empty", ""},
        {"over the capacity", R"({"state":"cleanupPending","reason":")" + std::string(65536, 'r') + R"(","ownership":null})"},
    };
    for (const auto& [label, text] : unreadable) EXPECT_FALSE(read_reply(text).ok()) << label;
}

TEST(OfficeRenderReply, Writing) {
    const OfficeRenderOutcome failed = OfficeRenderOutcome::failed(scan::Status::Timeout, "late");
    EXPECT_EQ(json::to_text(failed), R"({"state":"failed","status":"timeout","reason":"late"})");
    json::Value ownership = json::Value::object();
    ownership["b"] = "2";
    ownership["a"] = "1";
    EXPECT_EQ(json::to_text(OfficeRenderOutcome::cleanup_pending("r", ownership)),
              R"({"state":"cleanupPending","reason":"r","ownership":{"a":"1","b":"2"}})");
    for (const OfficeRenderOutcome& outcome :
         {failed, OfficeRenderOutcome::cleanup_pending("r", ownership),
          OfficeRenderOutcome{OfficeRenderOutcome::Complete{{context(), OfficeLayoutPolicy::word(), {"l"}}}},
          OfficeRenderOutcome{OfficeRenderOutcome::NativePages{7, {context(), OfficeLayoutPolicy::word(), {}}}}}) {
        auto back = read_reply(json::to_text(outcome));
        ASSERT_TRUE(back.ok()) << back.error().to_string();
        EXPECT_EQ(*back, outcome);
    }
}

TEST(OfficeRenderRequest, Writing) {
    const std::filesystem::path input = "/s/f/Quillmere-x.docx", output = "/s/f/Rendered.pdf", folder = "/s/f";
    const auto sheet = OfficeLayoutPolicy::spreadsheet(SheetSelection::named({"Q\"1"}), PrintAreaPolicy::NativePrintRange);
    EXPECT_EQ(write_request({input, output, folder, kSha, sheet, kMaxPdfBytes}),
              R"({"input":"/s/f/Quillmere-x.docx","output_pdf":"/s/f/Rendered.pdf","scratch":"/s/f","source_sha256":")" +
                  kSha +
                  R"(","policy":{"kind":"spreadsheet","sheets":{"kind":"named","names":["Q\"1"]},"printAreas":"nativePrintRange"},"max_pdf_bytes":268435456})");
    // The byte FF cannot occur in UTF-8, and JSON text has to be valid UTF-8, so there is no
    // request for such a path. The result is empty instead of a request with an altered path.
    const std::filesystem::path odd = "/s/f/\xFF.docx";
    EXPECT_EQ(write_request({odd, output, folder, kSha, OfficeLayoutPolicy::word(), kMaxPdfBytes}), std::nullopt);
}

TEST(OfficeRenderReceipts, Validation) {
    const auto word = OfficeLayoutPolicy::word();
    const auto sheets = [](std::vector<std::string> names) {
        return OfficeLayoutPolicy::spreadsheet(SheetSelection::named(std::move(names)),
                                               PrintAreaPolicy::SavedPrintAreasOrNativePrintRange);
    };
    const Failure unconfirmed{scan::Status::Unsupported, "Office renderer did not confirm the requested print policy"};
    const Failure incomplete{scan::Status::Unsupported, "Office renderer context is incomplete"};
    const auto judged = [&](OfficeLayoutPolicy applied, const OfficeLayoutPolicy& requested,
                            std::vector<std::string> limitations = {}, OfficeRenderContext c = context()) {
        return validate_receipt(OfficeRenderReceipt{std::move(c), std::move(applied), std::move(limitations)}, requested);
    };
    EXPECT_EQ(judged(word, word), std::nullopt);
    EXPECT_EQ(judged(sheets({"A", "B"}), sheets({"A", "B"})), std::nullopt);
    // The applied policy must equal the requested one exactly. The order of names counts, so B, A
    // does not confirm A, B. Case counts too, although validation treats names that differ only in
    // case as duplicates.
    EXPECT_EQ(judged(sheets({"B", "A"}), sheets({"A", "B"})), unconfirmed);
    EXPECT_EQ(judged(sheets({"a", "B"}), sheets({"A", "B"})), unconfirmed);
    EXPECT_EQ(judged(word, sheets({"A"})), unconfirmed);
    EXPECT_EQ(judged(OfficeLayoutPolicy::spreadsheet(SheetSelection::visible(), PrintAreaPolicy::NativePrintRange),
                     OfficeLayoutPolicy::spreadsheet(SheetSelection::visible(), PrintAreaPolicy::SavedPrintAreasOrNativePrintRange)),
              unconfirmed);
    // A receipt may add 32 notes; with the fixed layout limitation they fill the 33 places of a
    // rendered count.
    EXPECT_EQ(judged(word, word, std::vector<std::string>(32, "note")), std::nullopt);
    EXPECT_EQ(judged(word, word, std::vector<std::string>(33, "note")), unconfirmed);
    EXPECT_EQ(judged(word, word, {"a\tb"}), unconfirmed);
    OfficeRenderContext bad = context();
    bad.renderer_id = "a b";
    EXPECT_EQ(judged(sheets({"B"}), sheets({"A"}), {}, bad), incomplete);  // the context comes first
}

// ---------------------------------------------------------------- rendering

TEST(OfficeRenderClient, WithoutProvider) {
    EXPECT_FALSE(available());
    control::ScanControl scan("office-scan");
    const auto work = testing::without_deadline(scan);
    EXPECT_EQ(stop(work), std::nullopt);
    scan::ReaderOutcome out = count_controlled("a/report.docx", work, OfficeLayoutPolicy::word());
    EXPECT_FALSE(out.page_count);
    EXPECT_EQ(out.status, scan::Status::Unsupported);
    EXPECT_EQ(out.messages, std::vector<std::string>{std::string(kProviderUnavailable)});

    // A default Instant lies in the past, so this control is out of time from the start. The stop
    // then decides the status in place of Unsupported.
    const auto late = control::WorkControl::with_deadline(scan, control::Instant{});
    EXPECT_EQ(count_controlled("a/book.xlsx", late, OfficeLayoutPolicy::word()).status, scan::Status::Timeout);
    EXPECT_EQ(stop(late), (Failure{scan::Status::Timeout, "Office layout work stopped: Timeout"}));

    // late now has both a passed deadline and a cancelled scan, and cancellation wins. The message
    // still names the unavailable provider. work, created before the cancel, shares the scan and
    // stops as well.
    scan.cancel();
    out = count_controlled("a/report.docx", late, OfficeLayoutPolicy::word());
    EXPECT_EQ(out.status, scan::Status::Cancelled);
    EXPECT_EQ(out.messages, std::vector<std::string>{std::string(kProviderUnavailable)});
    EXPECT_EQ(stop(work), (Failure{scan::Status::Cancelled, "Office layout work stopped: Cancelled"}));
}

}  // namespace
}  // namespace quillmere::office_render
