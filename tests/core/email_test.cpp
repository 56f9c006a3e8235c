/*
 * Tests the email page estimate from the inside out. Messages are assembled as strings and parsed
 * by mime::parse; the tree then goes through email::validate, email::select or email::decoded, so
 * that a fault shows in the stage that causes it. Later tests run the whole chain, through
 * email::estimate on bytes and email::count_controlled on files, and compare rows, counters,
 * warnings and refusals. Most tests are tables in which an empty failure text means the message
 * must be accepted. Selection has to follow a successful validation, and its result points into
 * the parsed tree, which must outlive it.
 */
#include "email.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "mime.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere {
namespace {

using scan::Status;

control::WorkControl free_work() { return testing::without_deadline(control::ScanControl("email")); }

// Lines joined with LF, or CR LF.
std::string msg(std::initializer_list<std::string_view> lines, std::string_view eol = "\n") {
    // The line end also follows the last line, so an empty entry gives the blank line that ends
    // the headers.
    std::string out;
    for (auto l : lines) {
        out += l;
        out += eol;
    }
    return out;
}

// A multipart body: each part (headers, blank line, body) between delimiters.
std::string multipart(std::string_view boundary, std::initializer_list<std::string> parts) {
    // The leading line end closes the header block, so callers pass headers that end in a single
    // LF. The LF after a part belongs to the next delimiter, not to the body. With boundary b and
    // one part p the result is "\n--b\np\n--b--\n", and p reaches the decoder without a line end.
    std::string out = "\n";
    for (const auto& p : parts) out += "--" + std::string(boundary) + "\n" + p + "\n";
    return out + "--" + std::string(boundary) + "--\n";
}

std::string part(std::string_view headers, std::string_view body) {
    return std::string(headers) + "\n\n" + std::string(body);
}

// What one run of validation and selection left behind. The result holds the error of whichever
// stage failed first; the media types are copied out so that tests need not follow the pointers in
// the selection.
struct Chosen {
    Result<void, email::Error> result = {};
    email::Selection selection;
    std::vector<std::string> types;
};

// Parses, validates and selects.
Chosen choose(const std::string& message) {
    Chosen c;
    auto tree = mime::parse(message);
    // A fatal assertion cannot be used here, since GoogleTest allows those just in functions that
    // return void.
    EXPECT_TRUE(tree.ok());
    // Static storage keeps the parts alive after the return. A later call can make the vector grow
    // and move its root parts, so pointers from an earlier selection should not be followed then;
    // the counters and the copied types stay valid.
    static std::vector<mime::Part> keep;  // selection points into the tree
    keep.push_back(std::move(tree).value());
    std::uint64_t parts = 0;
    c.result = email::validate(keep.back(), parts, free_work());
    // Selection is skipped after a failed validation, so the validation error is not overwritten
    // and the selection stays empty.
    if (c.result.ok()) c.result = email::select(keep.back(), c.selection);
    for (const auto* b : c.selection.bodies) c.types.push_back(b->media_type);
    return c;
}

// Success maps to the empty text, so one comparison with the failure column catches both a wrong
// error and an unexpected success.
std::string error_of(const Chosen& c) { return c.result.ok() ? std::string() : c.result.error().message; }

const std::string kPlain = part("Content-Type: text/plain", "plain");
const std::string kHtml = part("Content-Type: text/html", "<p>html</p>");
const std::string kPng = part("Content-Type: image/png", "png");

TEST(EmailSelection, BodiesAndCounters) {
    // The three counters follow the order of the initialisers: attachments, inline objects,
    // excluded alternatives. They and the types are not compared when a failure is expected.
    struct Case {
        const char* name;
        std::string message;
        std::vector<std::string> types;
        std::uint64_t attachments, inline_objects, excluded;
        std::string_view failure;
    };
    const std::string pdf = part("Content-Type: application/pdf\nContent-Disposition: attachment", "%PDF");
    // An alternative yields one choice, and its passed-over siblings count as excluded and nowhere
    // else: in "html before png" the image adds 1 to excluded and 0 to inline objects. Plain text
    // wins over HTML even when HTML comes first. A container can be the choice too, as the nested
    // mixed part shows. If no alternative is usable, a concrete error from one of them, such as a
    // root that was not found, is reported instead of the general one.
    const Case cases[] = {
        {"top-level attachment", "Content-Disposition: attachment; filename=a.txt\n\nbody\n", {}, 1, 0, 0, ""},
        {"mixed", "Content-Type: multipart/mixed; boundary=b\n" + multipart("b", {kPlain, kPng, pdf}),
         {"text/plain"}, 1, 1, 0, ""},
        {"plain before html", "Content-Type: multipart/alternative; boundary=b\n" + multipart("b", {kHtml, kPlain}),
         {"text/plain"}, 0, 0, 1, ""},
        {"html before png", "Content-Type: multipart/alternative; boundary=b\n" + multipart("b", {kPng, kHtml}),
         {"text/html"}, 0, 0, 1, ""},
        {"png alone", "Content-Type: multipart/alternative; boundary=b\n" + multipart("b", {kPng}), {}, 0, 0, 0,
         email::kNoAlternative},
        {"nested mixed chosen first",
         "Content-Type: multipart/alternative; boundary=b\n" +
             multipart("b", {"Content-Type: multipart/mixed; boundary=c\n" + multipart("c", {kPlain}), kHtml}),
         {"text/plain"}, 0, 0, 1, ""},
        {"related failure remembered",
         "Content-Type: multipart/alternative; boundary=b\n" +
             multipart("b", {"Content-Type: multipart/related; boundary=c; start=\"<x@y>\"\n" + multipart("c", {kHtml})}),
         {}, 0, 0, 0, email::kRootIdNotFound},
        {"named inline part is an attachment",
         "Content-Type: multipart/mixed; boundary=b\n" +
             multipart("b", {kPlain, part("Content-Type: text/plain; name=notes.txt", "x")}),
         {"text/plain"}, 1, 0, 0, ""},
        {"nested message not expanded",
         "Content-Type: multipart/mixed; boundary=b\n" +
             multipart("b", {kPlain, part("Content-Type: message/rfc822", "Subject: x\n\ninner\n")}),
         {"text/plain"}, 1, 0, 0, ""},
        {"signed", "Content-Type: multipart/signed; boundary=b\n" + multipart("b", {kPlain}), {}, 0, 0, 0,
         email::kMultipartFormat},
        {"two text parts", "Content-Type: multipart/mixed; boundary=b\n" + multipart("b", {kPlain, kHtml}),
         {"text/plain", "text/html"}, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        auto got = choose(c.message);
        EXPECT_EQ(error_of(got), c.failure) << c.name;
        if (!c.failure.empty()) continue;
        EXPECT_EQ(got.types, c.types) << c.name;
        EXPECT_EQ(got.selection.attachments_omitted, c.attachments) << c.name;
        EXPECT_EQ(got.selection.inline_objects_omitted, c.inline_objects) << c.name;
        EXPECT_EQ(got.selection.alternatives_excluded, c.excluded) << c.name;
    }
}

TEST(EmailSelection, RelatedRoots) {
    const std::string first = part("Content-Type: image/png\nContent-ID: <img@x>", "png");
    // The blanks around this Content-ID must be ignored when it is matched with the start
    // parameter.
    const std::string second = part("Content-Type: text/html\nContent-ID:   <root@x>  ", "<p>root</p>");
    struct Case {
        const char* name;
        std::string message;
        const char* type;  // the chosen root
        std::string_view failure;
    };
    const std::string both = multipart("b", {first, second});
    // Appends parameters right after the boundary, so these cases differ in the root parameters
    // alone while the body stays the same: the image first, the HTML second. Picking HTML
    // therefore proves that start was followed.
    auto with = [&](std::string_view params) {
        return "Content-Type: multipart/related; boundary=b" + std::string(params) + "\n" + both;
    };
    // Split parameters are joined by section number: "<root" and "@x>" in sections 0 and 1 give
    // "<root@x>". Sections are compared by value, so 01 serves as 1, while 0 and 00 are the same
    // section twice. A gap, as in 0 and 2, is refused. The plain and the extended form together
    // are refused even though %3Croot@x%3E decodes to the same ID. None of these faults may fall
    // back to the first part, which would count the wrong body without notice.
    const Case cases[] = {
        {"start names the second part", with("; start=\"<root@x>\""), "text/html", ""},
        {"no start: the first part",
         "Content-Type: multipart/related; boundary=b\n" + multipart("b", {second, first}), "text/html", ""},
        {"type matches ignoring case", with("; start=\"<root@x>\"; type=\"Text/HTML\""), "text/html", ""},
        {"type differs", with("; start=\"<root@x>\"; type=\"text/plain\""), nullptr, email::kRootType},
        {"sections 0 and 1 merged", with("; start*0=\"<root\"; start*1=\"@x>\""), "text/html", ""},
        {"sections 0 and 2", with("; start*0=\"<root\"; start*2=\"@x>\""), nullptr, email::kIncompleteContinuation},
        {"plain and extended", with("; start=\"<root@x>\"; start*=''%3Croot@x%3E"), nullptr, email::kAmbiguousForms},
        {"sections 0 and 00", with("; start*0=\"<root@x>\"; start*00=\"\""), nullptr, email::kDuplicateParameter},
        {"section minus one", with("; start*-1=\"<root@x>\""), nullptr, email::kBadSegment},
        {"two asterisks", with("; start**=\"<root@x>\""), nullptr, email::kBadSegment},
        {"unclosed quote", with("; start=\"<root@x>; x=y"), nullptr, email::kBadQuoting},
        {"section the parser leaves", with("; start*+0=\"<root@x>\""), nullptr, email::kUnresolved},
        {"leading zero section", with("; start*0=\"<root\"; start*01=\"@x>\""), "text/html", ""},
        {"empty start", with("; start=\" \""), nullptr, email::kEmptyRootId},
        {"unknown start", with("; start=\"<nope@x>\""), nullptr, email::kRootIdNotFound},
        {"two matches",
         "Content-Type: multipart/related; boundary=b; start=\"<root@x>\"\n" + multipart("b", {second, second}),
         nullptr, email::kAmbiguousRootId},
        {"two Content-IDs",
         "Content-Type: multipart/related; boundary=b; start=\"<root@x>\"\n" +
             multipart("b", {part("Content-Type: text/html\nContent-ID: <a@x>\nContent-ID: <root@x>", "x")}),
         nullptr, email::kDuplicateContentId},
    };
    for (const auto& c : cases) {
        auto got = choose(c.message);
        EXPECT_EQ(error_of(got), c.failure) << c.name;
        if (c.type != nullptr) {
            ASSERT_EQ(got.types.size(), 1u) << c.name;
            EXPECT_EQ(got.types[0], c.type) << c.name;
            // Both parts are in the container, so choosing one as the root leaves exactly one
            // auxiliary object.
            EXPECT_EQ(got.selection.inline_objects_omitted, 1u) << c.name;
        }
    }
}

TEST(EmailValidation, Structure) {
    struct Case {
        const char* name;
        std::string message;
        Status status;
        std::string_view failure;
    };
    std::string many = "Content-Type: multipart/mixed; boundary=b\n\n";
    // The container counts as a part: 511 images and the root make 512, the largest accepted
    // number. One image more gives 513.
    for (int i = 0; i < 511; ++i) many += "--b\n" + kPng + "\n";
    const std::string parts_512 = many + "--b--\n";
    const std::string parts_513 = many + "--b\n" + kPng + "\n--b--\n";
    std::string fields_513;
    // 512 numbered fields and the Content-Type below make 513, one over the header limit. The
    // message has a single part, so the part limit plays no role.
    for (int i = 0; i < 512; ++i) fields_513 += "X-Field: " + std::to_string(i) + "\n";
    fields_513 += "Content-Type: text/plain\n\nbody\n";
    // The line "--abcd" also begins with "--abc", so a nested boundary that extends the outer one
    // leaves the delimiters open to two readings and is refused. Blanks after the closing
    // delimiter are allowed, but a missing closing delimiter counts as damage. Header names are
    // compared without regard to case, which makes content-TYPE a repeat.
    const Case cases[] = {
        {"inner boundary extends the outer",
         "Content-Type: multipart/mixed; boundary=abc\n" +
             multipart("abc", {"Content-Type: multipart/alternative; boundary=abcd\n" + multipart("abcd", {kPlain})}),
         Status::Damaged, email::kAmbiguousBoundary},
        {"close delimiter with padding", "Content-Type: multipart/mixed; boundary=b\n\n--b\n" + kPlain + "\n--b-- \r\n",
         Status::Ok, ""},
        {"no close delimiter", "Content-Type: multipart/mixed; boundary=b\n\n--b\n" + kPlain + "\n", Status::Damaged,
         email::kTruncatedMultipart},
        {"boundary of 201 bytes",
         "Content-Type: multipart/mixed; boundary=" + std::string(201, 'q') + "\n" +
             multipart(std::string(201, 'q'), {kPlain}),
         Status::Damaged, email::kBadBoundary},
        {"boundary of 200 bytes",
         "Content-Type: multipart/mixed; boundary=" + std::string(200, 'q') + "\n" +
             multipart(std::string(200, 'q'), {kPlain}),
         Status::Ok, ""},
        {"no boundary", "Content-Type: multipart/mixed\n\nx\n", Status::Damaged, email::kBadBoundary},
        {"repeated Content-Type", "Content-Type: text/plain\ncontent-TYPE: text/html\n\nx\n", Status::Damaged,
         email::kDuplicateHeader},
        {"512 parts", parts_512, Status::Ok, ""},
        {"513 parts", parts_513, Status::ResourceLimit, email::kPartOrHeaderLimit},
        {"513 fields", fields_513, Status::ResourceLimit, email::kPartOrHeaderLimit},
    };
    for (const auto& c : cases) {
        auto tree = mime::parse(c.message);
        ASSERT_TRUE(tree.ok()) << c.name;
        // The counter is passed by reference and belongs to the caller, so it starts from zero for
        // each message.
        std::uint64_t parts = 0;
        auto r = email::validate(*tree, parts, free_work());
        if (c.status == Status::Ok) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().message);
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            // Status and text are compared together, because a limit and damage must stay distinct
            // outcomes.
            EXPECT_EQ(r.error(), (email::Error{c.status, std::string(c.failure)})) << c.name;
        }
    }
}

TEST(EmailDecoding, TransfersCharsetsAndControls) {
    struct Case {
        const char* name;
        std::string headers;
        std::string body;
        const char* text;  // nullptr: refused with `failure`
        std::string_view failure;
    };
    std::string lines76;
    const std::string payload(171, 'z');
    {
        // Base64 of the payload in 76-character lines.
        std::string all;
        // "enp6" encodes "zzz", so 57 groups decode to the 171 bytes of the payload. They take 228
        // characters, exactly three lines of 76.
        for (int i = 0; i < 57; ++i) all += "enp6";
        for (std::size_t i = 0; i < all.size(); i += 76) lines76 += all.substr(i, 76) + "\r\n";
    }
    // A byte order mark decides the charset over the label: EF BB BF under an iso-8859-1 label is
    // read as UTF-8 and the mark is dropped, but under a UTF-8 label it stays in the text. The
    // UTF-16 sample needs its explicit length of 6 because it contains zero bytes. Shift_JIS 82 is
    // a lead byte with nothing after it. The last two bodies are each one byte over their limit:
    // 4,194,304 bytes encoded and 2,097,152 decoded.
    const Case cases[] = {
        {"no charset, byte E9", "Content-Type: text/plain", "caf\xE9", nullptr, email::kNeedsCharset},
        {"iso-8859-1", "Content-Type: text/plain; charset=iso-8859-1", "caf\xE9", "caf\xC3\xA9", ""},
        {"utf-7", "Content-Type: text/plain; charset=utf-7", "x", nullptr, email::kUnsupportedCharset},
        {"mark overrides label", "Content-Type: text/plain; charset=iso-8859-1", "\xEF\xBB\xBF" "caf\xC3\xA9",
         "caf\xC3\xA9", ""},
        {"UTF-16 mark", "Content-Type: text/plain; charset=windows-1252", std::string("\xFF\xFEh\0i\0", 6), "hi", ""},
        {"utf-8 keeps its mark", "Content-Type: text/plain; charset=UTF-8", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx", ""},
        {"invalid utf-8", "Content-Type: text/plain; charset=utf8", "\xC3", nullptr, email::kBadUtf8},
        {"bad charset data", "Content-Type: text/plain; charset=shift_jis", "\x82", nullptr, email::kBadCharsetData},
        {"form feed", "Content-Type: text/plain", "a\fb", "a\fb", ""},
        {"BEL", "Content-Type: text/plain", "a\ab", nullptr, email::kBodyControls},
        {"NEL", "Content-Type: text/plain; charset=utf-8", "a\xC2\x85", nullptr, email::kBodyControls},
        {"base64 lines", "Content-Transfer-Encoding: base64", lines76, nullptr, ""},
        {"base64 not a quantum", "Content-Transfer-Encoding: base64", "enp6en", nullptr, email::kBadBase64},
        {"quoted-printable", "Content-Transfer-Encoding: Quoted-Printable\nContent-Type: text/plain; charset=utf-8",
         "caf=C3=A9 =\r\nsoft\r\n", "caf\xC3\xA9 soft\r\n", ""},
        {"quoted-printable fault", "Content-Transfer-Encoding: quoted-printable", "=G1", nullptr,
         email::kBadQuotedPrintable},
        {"x-uuencode", "Content-Transfer-Encoding: x-uuencode", "x", nullptr, email::kTransferEncoding},
        {"encoded 4 MiB", "Content-Type: text/plain", std::string(4194305, 'a'), nullptr, email::kEncodedLimit},
        {"decoded 2 MiB + 1", "Content-Type: text/plain", std::string(2097153, 'a'), nullptr,
         email::kDecodedLimitMessage},
    };
    for (const auto& c : cases) {
        const std::string message = c.headers + "\n\n" + c.body;
        auto tree = mime::parse(message);
        ASSERT_TRUE(tree.ok()) << c.name;
        auto text = email::decoded(*tree);
        if (c.failure.empty()) {
            ASSERT_TRUE(text.ok()) << c.name << ": " << text.error().message;
            // The "base64 lines" case has neither a text nor a failure. The loop checks just that
            // it decodes; its content is compared with the payload further down.
            if (c.text != nullptr) {
                EXPECT_EQ(*text, c.text) << c.name;
            }
        } else {
            ASSERT_FALSE(text.ok()) << c.name;
            EXPECT_EQ(text.error().message, c.failure) << c.name;
        }
    }
    const std::string base64_message = "Content-Transfer-Encoding: base64\n\n" + lines76;
    auto tree = mime::parse(base64_message);
    EXPECT_EQ(*email::decoded(*tree), payload);
    // The exact limits pass.
    for (std::size_t n : {std::size_t{2097152}}) {
        const std::string m = "Content-Type: text/plain\n\n" + std::string(n, 'a');
        auto t = mime::parse(m);
        EXPECT_TRUE(email::decoded(*t).ok());
    }
    // 4,194,301 letters and the three bytes of the soft break make 4,194,304 encoded bytes. The
    // break vanishes in decoding, which leaves 4,194,301 bytes, still far over 2 MiB.
    const std::string qp = "Content-Transfer-Encoding: quoted-printable\n\n" + std::string(4194304 - 3, 'a') + "=\r\n";
    auto t = mime::parse(qp);
    auto d = email::decoded(*t);
    EXPECT_EQ(d.error().message, email::kDecodedLimitMessage);  // 4 MiB encoded passes, then the decoded limit
}

TEST(EmailCodec, StrictBase64AndQuotedPrintable) {
    struct Case {
        std::string in;
        const char* out;  // nullptr: refused
    };
    // Blanks and line ends are skipped, but padding must be complete and final. The unused bits
    // before padding must be zero: in "TQ==" the Q is 010000 and its last four bits are clear,
    // while the R in "TR==" is 010001 and is refused. "TWE=" and "TWF=" differ in the same way in
    // their last two bits.
    const Case base64[] = {
        {"", ""},           {"TWFu", "Man"},   {"TWE=", "Ma"},     {"TQ==", "M"},    {" T W\r\nF u\t", "Man"},
        {"TQ", nullptr},    {"TR==", nullptr}, {"TWF=", nullptr},  {"T===", nullptr}, {"TQ==TWFu", nullptr},
        {"TW!u", nullptr},  {"=AAA", nullptr},
    };
    for (const auto& c : base64) {
        auto r = codec::base64_decode(c.in);
        if (c.out == nullptr) EXPECT_FALSE(r.ok()) << c.in;
        else EXPECT_EQ(r.ok() ? *r : "<refused>", c.out) << c.in;
    }
    // Blanks before a line end are dropped, whereas an encoded =20 there survives. An equals sign
    // at the very end counts as a soft break. Hex digits may be lower case, but an equals sign
    // followed by anything other than two of them or a line break is refused.
    const Case qp[] = {
        {"a=3Db", "a=b"}, {"a=3db", "a=b"}, {"soft=\nbreak", "softbreak"}, {"trail   \nx", "trail\nx"},
        {"keep=20\n", "keep \n"}, {"end=", "end"}, {"=4", nullptr}, {"=\x01\x02", nullptr}, {"a = b", nullptr},
    };
    for (const auto& c : qp) {
        auto r = codec::quoted_printable_decode(c.in);
        if (c.out == nullptr) EXPECT_FALSE(r.ok()) << c.in;
        else EXPECT_EQ(r.ok() ? *r : "<refused>", c.out) << c.in;
    }
}

// ---------------------------------------------------------------- reader

std::uint64_t member(const pages::PageCount& pc, std::string_view key) { return *pc.supporting.get(key)->as_u64(); }

TEST(EmailReader, Supports) {
    // Case is ignored in the extension and a directory may come before the name. A bare ".eml" is
    // refused below, as nothing stands before the dot.
    for (const char* yes : {"a.eml", "b.EML", "c.Msg", "d.MSG", "dir/e.msg"}) EXPECT_TRUE(email::supports(yes)) << yes;
    for (const char* no : {".eml", "a.emlx", "a.em", "eml"}) EXPECT_FALSE(email::supports(no)) << no;
}

TEST(EmailReader, SimpleMessageRecord) {
    auto est = email::estimate("Subject: hi\n\nHello there\n", free_work(), pages::TextProfile{});
    ASSERT_TRUE(est.ok()) << est.error().message;
    const pages::PageCount& pc = est->count;
    EXPECT_TRUE(est->warnings.empty());
    EXPECT_EQ(pc.pages, 1u);
    EXPECT_EQ(pc.method, "email-text-layout");
    EXPECT_EQ(pc.method_version, "quillmere-email-text/1");
    // The exact text pins the key order as well as the values. Courier at 10 points is 6 points
    // wide, so 612 - 2 * 72 = 468 points hold 78 columns; lines of 12 points fit 54 times into 792
    // - 2 * 72 = 648. The three rows are the subject, a blank row and the body line.
    EXPECT_EQ(json::to_string(pc.supporting),
              R"({"alternativesExcluded":0,"attachmentsOmitted":0,"encodedHeaderSourceFields":0,)"
              R"("encoding":"MIME declared charsets","htmlSourceParts":0,"inlineObjectsOmitted":0,"linesPerPage":54,)"
              R"("mimeParts":1,"parser":"quillmere-mime/1","printableColumns":78,"printableRows":3,)"
              R"("selectedBodyParts":1})");
    EXPECT_EQ(json::to_string(pc.profile),
              R"({"attachments":"omit; no nested-message expansion","bodyPolicy":"preferPlainText; HTML source )"
              R"(otherwise","countWords":true,"font":"Courier","fontSizePoints":10,"headers":["From","To","Cc",)"
              R"("Date","Subject"],"kind":"emailText","lineSpacingPercent":120,"marginPoints":72,)"
              R"("paperHeightPoints":792,"paperWidthPoints":612,"relatedBodyPolicy":"start root or first part; )"
              R"(auxiliary objects omitted","tabWidth":4,"version":1,"wrap":true})");
    ASSERT_EQ(pc.limitations.size(), 2u);
    EXPECT_TRUE(pc.limitations[0].starts_with("EML selected headers and decoded text body"));
    EXPECT_TRUE(pc.limitations[1].ends_with("MSG and encrypted/signed multipart bodies are unavailable."));
    EXPECT_FALSE(pc.validate().has_value());
}

TEST(EmailReader, Estimates) {
    struct Case {
        const char* name;
        std::string message;
        std::uint64_t rows;
        std::vector<std::string> warnings;
        std::string_view failure;
    };
    const std::string alt = "Content-Type: multipart/alternative; boundary=b\n" + multipart("b", {kPlain, kHtml});
    // Selected headers are followed by one blank row, and an empty body still takes a row, hence 3
    // for "empty body". A message with none of the selected headers has no blank row either, so
    // the plain alternative gives 1. Two bodies give 2 rows although the first has no line end:
    // they are kept apart, not run together. A form feed is refused in a header, though a body may
    // contain it.
    const Case cases[] = {
        {"empty body", "From: a\n\n", 3, {}, ""},
        {"CR LF", msg({"From: a", "", "body"}, "\r\n"), 3, {}, ""},
        {"no blank line", "From: a\nbody\n", 0, {}, email::kSeparator},
        {"no header field", "just text\n\nmore\n", 0, {}, email::kSeparator},
        {"folded subject, lower case name, two To fields, other fields left out",
         msg({"subject: one", "  two", "To: x", "To: y", "X-Mailer: z", "Received: r", "", "b"}), 5, {}, ""},
        {"encoded word", msg({"Subject: =?utf-8?q?caf=C3=A9?=", "", "b"}), 3,
         {std::string(email::kWarnEncodedHeaders)}, ""},
        {"plain alternative", alt, 1, {}, ""},
        {"html only", "Content-Type: text/html\n\n<p>x</p>\n", 1, {std::string(email::kWarnHtml)}, ""},
        {"attachment",
         "Content-Type: multipart/mixed; boundary=b\n" +
             multipart("b", {kPlain, part("Content-Type: application/pdf\nContent-Disposition: attachment", "x")}),
         1, {std::string(email::kWarnOmitted)}, ""},
        {"two bodies, the first without line end",
         "Content-Type: multipart/mixed; boundary=b\n" + multipart("b", {kPlain, kPlain}), 2, {}, ""},
        {"header control", msg({"Subject: a\x01", "", "b"}), 0, {}, email::kHeaderControls},
        {"header form feed", msg({"Subject: a\f", "", "b"}), 0, {}, email::kHeaderControls},
        {"header not UTF-8", msg({"From: caf\xE9", "", "b"}), 0, {}, email::kHeaderUtf8},
        {"nothing to lay out", "Content-Type: image/png\n\npng\n", 0, {}, email::kNoBody},
    };
    for (const auto& c : cases) {
        auto est = email::estimate(c.message, free_work(), pages::TextProfile{});
        if (!c.failure.empty()) {
            ASSERT_FALSE(est.ok()) << c.name;
            EXPECT_EQ(est.error().message, c.failure) << c.name;
            continue;
        }
        ASSERT_TRUE(est.ok()) << c.name << ": " << est.error().message;
        EXPECT_EQ(member(est->count, "printableRows"), c.rows) << c.name;
        EXPECT_EQ(est->warnings, c.warnings) << c.name;
        EXPECT_EQ(est->count.pages, 1u) << c.name;
    }
    auto alt_est = email::estimate(alt, free_work(), pages::TextProfile{});
    EXPECT_EQ(member(alt_est->count, "alternativesExcluded"), 1u);
    EXPECT_EQ(member(alt_est->count, "htmlSourceParts"), 0u);
}

TEST(EmailReader, NestingAndCombinedLimits) {
    // Wraps the message from the inside out, with b99 as the outermost boundary. The numbers give
    // each level its own delimiter, so an inner closing line does not end an outer container. The
    // parser's nesting message must come through the estimate unchanged.
    std::string nested = "Content-Type: text/plain\n\nx\n";
    for (int depth = 0; depth < 100; ++depth)
        nested = "Content-Type: multipart/mixed; boundary=b" + std::to_string(depth) + "\n\n--b" +
                 std::to_string(depth) + "\n" + nested + "\n--b" + std::to_string(depth) + "--\n";
    auto deep = email::estimate(nested, free_work(), pages::TextProfile{});
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), (email::Error{Status::ResourceLimit, std::string(mime::kNestingMessage)}));

    // "From: a\n" and a blank line take 9 bytes; the body the rest.
    auto body = [](std::size_t n) {
        std::string b;
        while (b.size() + 1000 < n) b += std::string(999, 'w') + "\n";
        // The loop leaves between 1 and 1,000 bytes to fill, and this line adds them with its line
        // end included, so the result has exactly n bytes. n must be at least 1, or the
        // subtraction wraps around.
        b += std::string(n - b.size() - 1, 'w') + "\n";
        return b;
    };
    EXPECT_TRUE(email::estimate("From: a\n\n" + body(2097152 - 9), free_work(), pages::TextProfile{}).ok());
    // 9 + 2,097,144 is one byte over 2 MiB. The body alone is still within the decoded limit, so
    // the refusal has to come from headers and body together.
    auto over = email::estimate("From: a\n\n" + body(2097152 - 8), free_work(), pages::TextProfile{});
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message, email::kCombined);

    std::string text = "abc";
    // 3 + 2,097,150 is one byte too many. A refused append must leave the text as it was, not
    // partly extended.
    EXPECT_FALSE(email::append(text, std::string(2097152 - 2, 'x')).ok());
    EXPECT_EQ(text, "abc");
}

TEST(EmailReader, FilesAndLineCaps) {
    testing::TempDir dir;
    auto run = [&](const std::string& name, const std::string& bytes) {
        return email::count_controlled(dir.write(name, bytes), free_work(), pages::TextProfile{});
    };
    auto ok = run("a.EML", "From: a\n\nbody\n");
    EXPECT_EQ(ok.status, Status::Ok);
    EXPECT_EQ(ok.page_count->pages, 1u);

    auto line = [](std::size_t n) { return "From: a\n\n" + std::string(n, 'x') + "\n"; };
    auto lines = [](std::size_t n, std::string_view l) {
        std::string out = "From: a\n\n";
        for (std::size_t i = 0; i < n; ++i) out += l;
        return out;
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool caps_hit;
    };
    // The header line counts toward the caps as well: "From: a" has a colon, so 8,191 further
    // colon lines reach 8,192 and one more goes over. Dash lines have no such extra, so 1,024 of
    // them are the limit as written.
    const Case cases[] = {
        {"line of 65,536", line(65536), false},
        {"line of 65,537", line(65537), true},
        {"65,536 lines", lines(65536 - 3, "\n"), false},  // with the header, the blank line and the last piece
        {"65,537 lines", lines(65536 - 2, "\n"), true},
        {"1,024 dash lines", lines(1024, "--x\n"), false},
        {"1,025 dash lines", lines(1025, "--x\n"), true},
        {"8,192 colon lines", lines(8191, "a:b\n"), false},
        {"8,193 colon lines", lines(8192, "a:b\n"), true},
    };
    for (const auto& c : cases) {
        auto o = run("caps.eml", c.bytes);
        if (c.caps_hit) {
            EXPECT_EQ(o.status, Status::ResourceLimit) << c.name;
            EXPECT_EQ(o.messages, std::vector<std::string>{std::string(email::kLineCaps)}) << c.name;
        } else {
            // Such a file may still fail for some other reason, for example its dash lines; the
            // test claims just that the line caps did not refuse it.
            EXPECT_NE(o.messages, std::vector<std::string>{std::string(email::kLineCaps)}) << c.name;
        }
    }

    // 16 MiB is read (and then refused by the part limit); one byte more is
    // refused by its size.
    std::string big = "From: a\n\n";
    while (big.size() + 1000 <= email::kMessageLimit) big += std::string(999, 'b') + "\n";
    // Tops the message up to the exact limit. Breaking it into lines of 1,000 bytes gives about
    // 16,800 lines, well under the line caps, which would otherwise refuse it first.
    big += std::string(email::kMessageLimit - big.size(), 'b');
    auto read = run("big.eml", big);
    EXPECT_EQ(read.messages, std::vector<std::string>{std::string(email::kEncodedLimit)});
    const auto over = dir.write("over.eml", "");
    // Sets the length on disk without building the content in memory; the size is what gets
    // refused here.
    std::filesystem::resize_file(over, email::kMessageLimit + 1);
    auto refused = email::count_controlled(over, free_work(), pages::TextProfile{});
    EXPECT_EQ(refused.status, Status::ResourceLimit);
    EXPECT_EQ(refused.messages, std::vector<std::string>{std::string(email::kSizeLimit)});

    // A .msg file is the Outlook reader's.
    auto not_compound = run("x.Msg", "From: a\n\nbody\n");
    // The mixed-case extension sends the file to the other reader, where plain message text is
    // damage. The same bytes were accepted as "a.EML" above.
    EXPECT_EQ(not_compound.status, Status::Damaged);
}

TEST(EmailReader, Stops) {
    testing::TempDir dir;
    const auto path = dir.write("s.eml", "From: a\nSubject: b\n\none\ntwo\n");
    control::ScanControl counting("email-count");
    const auto countdown = testing::stop_after_checks(counting, 1000000, Status::Cancelled);
    ASSERT_EQ(email::count_controlled(path, testing::without_deadline(counting), {}).status, Status::Ok);
    // The first run has an allowance too large to use up, so what is missing from it is the number
    // of stop tests a full run makes. This works because the second loop reads the same file and
    // has no deadline that could end it earlier.
    const auto checks = static_cast<std::uint64_t>(1000000 - countdown->checks_left());
    // A cancel at each stop test, the layout's and the final one included.
    for (std::uint64_t allowed = 0; allowed < checks; ++allowed) {
        control::ScanControl scan("email-stop");
        testing::stop_after_checks(scan, allowed, Status::Cancelled);
        auto o = email::count_controlled(path, testing::without_deadline(scan), {});
        EXPECT_EQ(o.status, Status::Cancelled) << allowed;
        EXPECT_EQ(o.messages, std::vector<std::string>{std::string(email::kStopped)}) << allowed;
        EXPECT_FALSE(o.page_count.has_value()) << allowed;
    }
}

std::filesystem::path fixture(const char* name) {
    // The path starts from a source directory supplied by the build, so the tests do not depend on
    // the working directory.
    return std::filesystem::path(QUILLMERE_SOURCE_DIR) / "tests/fixtures/email" / name;
}

TEST(EmailReader, RealMessages) {
    struct Case {
        const char* file;
        std::uint64_t mime_parts, bodies, html, attachments, inline_objects, excluded, encoded;
        std::vector<std::string> warnings;
    };
    // The container is included in the part count: "alternative.eml" has 3 parts, namely the
    // container, the chosen body and the excluded one. The warnings are compared in order, so the
    // one for omitted objects must come before the one for HTML source.
    const Case cases[] = {
        {"alternative.eml", 3, 1, 0, 0, 0, 1, 0, {}},
        {"attachment.eml", 3, 1, 0, 1, 0, 0, 0, {std::string(email::kWarnOmitted)}},
        {"related.eml", 3, 1, 1, 0, 1, 0, 0, {std::string(email::kWarnOmitted), std::string(email::kWarnHtml)}},
        {"encoded.eml", 1, 1, 0, 0, 0, 0, 1, {std::string(email::kWarnEncodedHeaders)}},
    };
    for (const auto& c : cases) {
        auto o = email::count_controlled(fixture(c.file), free_work(), pages::TextProfile{});
        ASSERT_EQ(o.status, Status::Ok) << c.file << " " << ::testing::PrintToString(o.messages);
        const pages::PageCount& pc = *o.page_count;
        EXPECT_EQ(member(pc, "mimeParts"), c.mime_parts) << c.file;
        EXPECT_EQ(member(pc, "selectedBodyParts"), c.bodies) << c.file;
        EXPECT_EQ(member(pc, "htmlSourceParts"), c.html) << c.file;
        EXPECT_EQ(member(pc, "attachmentsOmitted"), c.attachments) << c.file;
        EXPECT_EQ(member(pc, "inlineObjectsOmitted"), c.inline_objects) << c.file;
        EXPECT_EQ(member(pc, "alternativesExcluded"), c.excluded) << c.file;
        EXPECT_EQ(member(pc, "encodedHeaderSourceFields"), c.encoded) << c.file;
        // For an accepted file the messages carry the warnings, so an extra warning fails here as
        // well as a missing one.
        EXPECT_EQ(o.messages, c.warnings) << c.file;
        EXPECT_EQ(pc.pages, 1u) << c.file;
    }
    // The plain alternative: four headers, the blank line and two body lines.
    auto alt = email::count_controlled(fixture("alternative.eml"), free_work(), pages::TextProfile{});
    EXPECT_EQ(member(*alt.page_count, "printableRows"), 4u + 1 + 2);
}

}  // namespace
}  // namespace quillmere
