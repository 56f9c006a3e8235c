/*
 * Pins the exact bytes of the JSON replies that NativeOfficeLayoutService gives for failed,
 * pending and completed requests. Members come out sorted, "/" is written as "\/", and a value
 * that cannot be encoded turns into one fixed reply. The last test compares the encoder with
 * Python's json module, so the expected text there does not come from this code base.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "services/native_office.h"
#include "support/office_tree.h"

namespace quillmere::production {
namespace {

using Service = NativeOfficeLayoutService;

// The two hashes use different letters, so a reply that mixed up the executable's hash and the
// font hash would not match.
NativeOfficeRenderContext context() {
    return {"com.microsoft.Word", "16.89", std::string(64, 'a'), "app-fonts-v1", std::string(64, 'b'), "context-layout"};
}

TEST(OfficeReply, FailedAndPendingGoldens) {
    EXPECT_EQ(Service::failed("unsupported", "Another local Office request is active"),
              R"({"reason":"Another local Office request is active","state":"failed","status":"unsupported"})");
    EXPECT_EQ(Service::pendingResult({{"requestId", "previous-request"},
                                      {"journal", "/h/.local/share/x/NativeOfficeLayout/s/NativeOffice-recovery.json"}}),
              R"({"ownership":{"journal":"\/h\/.local\/share\/x\/NativeOfficeLayout\/s\/NativeOffice-recovery.json",)"
              R"("requestId":"previous-request"},"reason":"Native Office completion or restoration is unconfirmed; )"
              R"(recovery is required","state":"cleanupPending"})");
    // "/" is written as "\/" and reads back as "/".
    const std::string bytes = Service::failed("inaccessible", "a/b");
    EXPECT_NE(bytes.find(R"(a\/b)"), std::string::npos);
    auto parsed = json::parse(bytes);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed->get("reason")->as_string(), "a/b");
}

TEST(OfficeReply, EncodingFailureAnswersTheFixedReply) {
    // Three values JSON cannot carry: a byte that is not UTF-8, NaN, and a member name ending in
    // the middle of a UTF-8 sequence. Each gives the whole fixed reply and not a partly encoded
    // one.
    EXPECT_EQ(Service::failed("unsupported", "bad \xff path"), kEncodingFailedReply);
    EXPECT_EQ(kEncodingFailedReply.size(), 84u);
    json::Value v = json::Value::object();
    v["n"] = std::nan("");
    EXPECT_EQ(Service::json(v), kEncodingFailedReply);
    json::Value key = json::Value::object();
    key["\xc3"] = 1;
    EXPECT_EQ(Service::json(key), kEncodingFailedReply);
    // The fallback keeps its own member order: state, status, reason.
    EXPECT_EQ(kEncodingFailedReply.find("\"state\""), 1u);
}

TEST(OfficeReply, WordCompleteReply) {
    // The context says "context-layout", but a Word reply carries its own layout policy,
    // word-installed-pdf-v13. The head stops inside the first limitation, so just the start of
    // that text is fixed here.
    const std::string docx = Service::completeWord(context(), "/s/Quillmere-x.docx");
    const std::string head = std::string(R"({"appliedPolicy":{"kind":"wordCurrentPrintSettings"},"context":{"fontContextSha256":")") +
                  std::string(64, 'b') + R"(","fontPolicyId":"app-fonts-v1","layoutPolicyId":"word-installed-pdf-v13",)" +
                  R"("rendererExecutableSha256":")" + std::string(64, 'a') +
                  R"(","rendererId":"com.microsoft.Word","rendererVersion":"16.89"},"limitations":["Installed Word interp)";
    EXPECT_EQ(docx.substr(0, head.size()), head);
    auto parsed = json::parse(docx);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->get("limitations")->size(), 6u);
    EXPECT_EQ(*parsed->get("state")->as_string(), "complete");
    // The bracket before "state" shows that the limitations array is the member right before it.
    const std::string tail = R"(],"state":"complete"})";
    EXPECT_EQ(docx.substr(docx.size() - tail.size()), tail);

    // The seventh limitation depends on the extension, compared without regard to case: .doc and
    // .DOC get it, .docx keeps six.
    for (const char* legacy : {"/s/Quillmere-x.doc", "/s/Quillmere-x.DOC"}) {
        auto doc = json::parse(Service::completeWord(context(), legacy));
        ASSERT_TRUE(doc.ok());
        ASSERT_EQ(doc->get("limitations")->size(), 7u) << legacy;
        EXPECT_EQ(*doc->get("limitations")->at(6)->as_string(),
                  "Legacy DOC date/time fields may update during scanning; saved historical layout is not certified.");
    }
    const auto word = Service::wordLimitations("/s/a.docx");
    EXPECT_EQ(word[3], "Office connected services, add-ins, templates and recovery behavior are not isolated by this service.");
    EXPECT_EQ(word[4], "Cancellation is observed between synchronous native events; in-flight hard cancellation is not established.");
}

TEST(OfficeReply, ExcelCompleteReply) {
    const auto excel = Service::excelLimitations();
    ASSERT_EQ(excel.size(), 5u);
    // The size counts bytes, and the en dash in "1–256" takes three of them.
    EXPECT_EQ(excel[0].size(), 139u);
    // The literal is split because a hex escape takes in every hex digit that follows: joined up,
    // \x93 would swallow "256".
    EXPECT_NE(excel[0].find("1\xE2\x80\x93" "256"), std::string::npos);
    EXPECT_EQ(excel[3], "Office connected services, add-ins and recovery behavior are not isolated by this service.");

    // Without a list of names the "names" member is left out altogether, as the closing brace
    // right after "visible" shows.
    const std::string visible = Service::completeExcel(context(), {"visible", std::nullopt});
    EXPECT_NE(visible.find(R"({"appliedPolicy":{"kind":"spreadsheet","printAreas":"savedPrintAreasOrNativePrintRange",)"
                           R"("sheets":{"kind":"visible"}},)"),
              std::string::npos);
    EXPECT_NE(visible.find(R"("layoutPolicyId":"context-layout")"), std::string::npos);  // Excel keeps its context
    const std::string named = Service::completeExcel(context(), {"named", std::vector<std::string>{"Q1/Q2"}});
    EXPECT_NE(named.find(R"("sheets":{"kind":"named","names":["Q1\/Q2"]})"), std::string::npos);
}

// Our encoder gives the bytes of an independent sorted serialiser that
// escapes "/" (Debian's Python json module).
TEST(OfficeReply, SortedEncodingMatchesPython) {
    // The names test the order: "Beta", "a/b", "alpha", "zeta", "é". Capitals sort before small
    // letters, "/" before "l", and the two-byte "é" last. UTF-8 byte order and Python's code point
    // order agree.
    json::Value v = json::Value::object();
    v["zeta"] = "tab\there \"quoted\" back\\slash \x01 \x7f /path/ é \xF0\x9F\x93\x84";
    v["alpha"] = json::Value::array();
    v["alpha"].push_back(std::uint64_t{18446744073709551615u});
    // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
    // With the line above, both ends of the 64-bit range are covered.
    v["alpha"].push_back(std::int64_t{-9223372036854775807 - 1});
    v["alpha"].push_back(nullptr);
    v["alpha"].push_back(true);
    v["Beta"] = json::Value::object();
    v["Beta"]["b"] = "x";
    v["Beta"]["a"] = json::Value::object();
    v["\xC3\xA9"] = 0;
    v["a/b"] = "c";
    const auto ours = Service::encode(v);
    ASSERT_TRUE(ours.has_value());

    testing::TempDir dir;
    const auto input = dir.write("in.json", json::to_string(v));
    // The replacement runs over the finished text, which works because "/" can occur only inside
    // JSON strings. Writing to sys.stdout.buffer keeps the locale and line endings out of the
    // bytes.
    const std::string script =
        "import json,sys\n"
        "v=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "s=json.dumps(v,sort_keys=True,separators=(',',':'),ensure_ascii=False).replace('/','\\\\/')\n"
        "sys.stdout.buffer.write(s.encode('utf-8'))\n";
    const auto scriptPath = dir.write("dump.py", script);
    auto result = testing::runCommand("/usr/bin/python3 " + testing::shellQuote(scriptPath.string()) + " " +
                                      testing::shellQuote(input.string()));
    ASSERT_EQ(result.status, 0) << "Debian's python3 is required for this cross-check";
    EXPECT_EQ(*ours, result.out);
}

}  // namespace
}  // namespace quillmere::production
