/*
 * Checks the counting of Outlook MSG mail by building compound files in a temporary directory and
 * reading them back. Message collects the root's property entries and streams through chained
 * calls, write() turns them into a file, and run() gives that file to msg::count_controlled. The
 * outcome carries a status, messages and, on success, a page count with its supporting numbers.
 * Tables of cases cover refused and accepted mail; string sizes, submit times and input limits are
 * also checked on the msg functions directly. The last test stops the reader at chosen points.
 */
#include "msg.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "email.h"
#include "support/cfb_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere {
namespace {

using scan::Status;

// Work without a deadline, so a slow machine cannot turn an expected outcome into a timeout.
control::WorkControl free_work() { return testing::without_deadline(control::ScanControl("msg")); }

// Lowest byte first, whatever the byte order of the machine: 0x00040000 becomes 00 00 04 00.
std::string le32(std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
}

// Adds no terminator: "ab" becomes the four bytes 61 00 62 00. Cases that want a NUL in the stream
// append it themselves.
std::string utf16le(std::string_view ascii_or_utf8) {
    std::string out;
    std::u16string units = testing::cfb_name(ascii_or_utf8);
    for (char16_t u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

// Property ids, the upper 16 bits of a tag. The lower 16 bits give the type and are added where
// the entry is made.
constexpr std::uint16_t kSubject = 0x0037, kFrom = 0x0C1A, kTo = 0x0E04, kCc = 0x0E03, kBody = 0x1000,
                        kClass = 0x001A;

// An MSG file described by its root properties, streams and children.
struct Message {
    // Read at the moment a string is added, so it has to be set first; strings added earlier keep
    // the type they got.
    bool unicode = true;
    // A list rather than a map, so that a case can write the same tag twice. The order matters to
    // the tests: after the constructor, the mask is entry 0 and the class is entry 1, and cases
    // erase them by position.
    std::vector<std::pair<std::uint32_t, std::string>> entries;  // tag, 8-byte value
    // One stream per name: adding a string a second time replaces its bytes here but appends
    // another entry above.
    std::map<std::string, std::string> streams;                  // name below the root
    std::vector<std::string> storages;
    std::vector<std::string> extra_streams;
    // Written to the header as given and not derived from storages, so the two can be made to
    // disagree.
    std::uint32_t header_recipients = 0, header_attachments = 0;
    std::optional<std::string> root_stream;  // replaces the built one
    std::function<void(testing::CfbImage&)> edit_image;  // applied to the laid-out file

    // The smallest valid start: the bit 0x40000, which declares Unicode strings, and an ordinary
    // mail class. A message still needs a body to be counted.
    Message() {
        mask(0x40000);
        string(kClass, "IPM.Note");
    }

    // The low half goes first, so the result is the 64-bit value in little-endian order. A 32-bit
    // property fills the first four bytes and leaves the rest zero.
    static std::string value(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }

    // The value has to be exactly eight bytes, because root_properties() appends it as it is and
    // the table is read in 16-byte entries.
    Message& entry(std::uint32_t tag, std::string v) {
        entries.emplace_back(tag, std::move(v));
        return *this;
    }
    Message& mask(std::uint32_t bits) { return entry((0x340Du << 16) | 0x0003, value(bits)); }
    Message& codepage(std::uint32_t cp) { return entry((0x3FFDu << 16) | 0x0003, value(cp)); }
    // Type 0x0040 is a time, counted in steps of 100 nanoseconds from the start of 1601.
    Message& time(std::uint64_t filetime) { return entry((0x0039u << 16) | 0x0040, value(filetime)); }
    // A string of the message's kind: the stream, and a size with its terminator.
    Message& raw_string(std::uint16_t id, std::string bytes, std::optional<std::uint32_t> size = std::nullopt) {
        // For the subject this gives 0x0037001F in a Unicode message and 0x0037001E in an 8-bit
        // one; the same eight hex digits end the stream's name.
        const std::uint32_t tag = (std::uint32_t{id} << 16) | (unicode ? 0x001F : 0x001E);
        // The default size counts a terminator that the stream does not hold: "Notes" is 10 bytes
        // and declared as 12 in UTF-16, or 5 and 6 in 8-bit. It is worked out before bytes is
        // moved into the map.
        const std::uint32_t declared = size ? *size : static_cast<std::uint32_t>(bytes.size() + (unicode ? 2 : 1));
        streams[fmt::format("__substg1.0_{:08X}", tag)] = std::move(bytes);
        return entry(tag, value(declared));
    }
    Message& string(std::uint16_t id, std::string_view text) {
        return raw_string(id, unicode ? utf16le(text) : std::string(text));
    }
    // Has to come first in a chain, since it throws away what was added before, including the
    // constructor's mask and Unicode class. The class then becomes entry 0, and no mask is left.
    Message& eight_bit() {
        unicode = false;
        entries.clear();
        streams.clear();
        return string(kClass, "IPM.Note");
    }

    // The header is 32 bytes: 8 zero bytes, four 32-bit numbers of which the last two are the
    // counts, and 8 more zero bytes. Each entry takes 16: the tag, four zero bytes and the value.
    // Cases that cut at 32 keep the header alone.
    std::string root_properties() const {
        std::string out(8, '\0');
        out += le32(0) + le32(0) + le32(header_recipients) + le32(header_attachments) + std::string(8, '\0');
        for (const auto& [tag, v] : entries) out += le32(tag) + le32(0) + v;
        return out;
    }

    std::filesystem::path write(const testing::TempDir& dir, const std::string& name = "m.msg") const {
        testing::CfbNode root = testing::CfbNode::root();
        root.add_stream("__properties_version1.0", root_stream ? *root_stream : root_properties());
        for (const auto& [n, bytes] : streams) root.add_stream(n, bytes);
        for (const auto& s : storages) root.add_storage(s);
        for (const auto& s : extra_streams) root.add_stream(s, "x");
        // Sector tables exist only once the file is laid out, so an edit needs this longer way
        // through the image. Without one the writer produces the file directly.
        if (edit_image) {
            testing::CfbImage image = testing::CfbWriter(root).layout();
            edit_image(image);
            return dir.write(name, image.serialize());
        }
        const auto path = dir.path() / name;
        EXPECT_TRUE(testing::CfbWriter(root).write(path));
        return path;
    }
};

// The directory lives until the count is done; the outcome holds its own data and outlasts the
// file.
scan::ReaderOutcome run(const Message& m, const pages::TextProfile& profile = {}) {
    testing::TempDir dir;
    return msg::count_controlled(m.write(dir), free_work(), profile);
}

// Needs an outcome with a page count and a numeric member of that name, so callers assert the Ok
// status first.
std::uint64_t member(const scan::ReaderOutcome& o, std::string_view key) {
    return *o.page_count->supporting.get(key)->as_u64();
}

TEST(MsgReader, OrdinaryMail) {
    Message m;
    m.string(kFrom, "Ada Lovelace").string(kTo, "Charles Babbage; Mary Somerville").string(kSubject, "Notes")
        .time(133000000000000000).codepage(1252).string(kBody, "Line one\r\nLine two\r\n");
    auto o = run(m);
    ASSERT_EQ(o.status, Status::Ok) << ::testing::PrintToString(o.messages);
    EXPECT_TRUE(o.messages.empty());
    const pages::PageCount& pc = *o.page_count;
    EXPECT_EQ(pc.pages, 1u);
    EXPECT_EQ(pc.method, "email-text-layout");
    EXPECT_EQ(pc.method_version, "quillmere-msg-text/1");
    // From, To, Subject, Date, the blank line and two body lines.
    EXPECT_EQ(json::to_string(pc.supporting),
              R"({"attachmentsOmitted":0,"encoding":"UTF-16LE","linesPerPage":54,"messageCodepage":1252,)"
              R"("parser":"quillmere-cfb/1","printableColumns":78,"printableRows":7,"recipientObjects":0,)"
              R"("selectedHeaderFields":4})");
    EXPECT_EQ(json::to_string(pc.profile),
              R"({"attachments":"omit; no nested-message expansion","bodyPolicy":"MSG root plain-text property only",)"
              R"("countWords":true,"font":"Courier","fontSizePoints":10,"headers":["From display name",)"
              R"("To display list","Cc display list","Subject","Submit date"],"kind":"emailText",)"
              R"("lineSpacingPercent":120,"marginPoints":72,"paperHeightPoints":792,"paperWidthPoints":612,)"
              R"("tabWidth":4,"version":1,"wrap":true})");
    ASSERT_EQ(pc.limitations.size(), 2u);
    EXPECT_TRUE(pc.limitations[0].starts_with("Ordinary MSG mail uses root plain-text body"));
    EXPECT_TRUE(pc.limitations[1].ends_with("unsupported text remains uncounted."));
    EXPECT_FALSE(pc.validate().has_value());

    // Through the e-mail reader, whatever the letter case of the extension.
    testing::TempDir dir;
    auto via = email::count_controlled(m.write(dir, "m.MsG"), free_work(), {});
    EXPECT_EQ(via, o);
}

// An ordinary mail with one recipient, one attachment, the named-property
// storage and a body long enough for regular sectors, its laid-out file
// changed by `edit`.
Message outlook_shaped(std::function<void(testing::CfbImage&)> edit) {
    Message m;
    // 6000 letters make 12000 bytes in UTF-16, above the 4096 bytes below which a compound file
    // keeps a stream in its mini stream.
    m.string(kFrom, "Ada").string(kTo, "Charles").string(kSubject, "Notes").string(kBody, std::string(6000, 'b'));
    // Both counts agree with the storages added below, so the count check does not refuse the mail
    // before the edited sector matters.
    m.header_recipients = 1;
    m.header_attachments = 1;
    m.storages = {"__recip_version1.0_#00000000", "__attach_version1.0_#00000000", "__nameid_version1.0"};
    // An empty function is allowed: write() then leaves the layout as it is.
    m.edit_image = std::move(edit);
    return m;
}

TEST(MsgReader, Refusals) {
    struct Case {
        const char* name;
        Message message;
        Status status;
        std::string_view text;
    };
    // Starts from a message that would be counted, with mask, class and body, so the refusal comes
    // from the change alone.
    auto with = [](auto change) {
        Message m;
        m.string(kBody, "body");
        change(m);
        return m;
    };
    // The header and half an entry: 40 - 32 = 8 bytes, where a whole entry needs 16.
    std::string table_40 = Message().root_properties().substr(0, 32) + std::string(8, '\0');
    std::string table_big = Message().root_properties().substr(0, 32);
    // Every entry gets a tag of its own, 0x10000003, 0x10010003 and so on, so the size of the
    // table is the reason for the refusal and not a repeated tag.
    for (int i = 0; i < 4097; ++i) table_big += le32(0x10000003u + (std::uint32_t(i) << 16)) + std::string(12, '\0');
    // Several cases sit right beside a valid form. "ab" is 4 bytes and would be declared as 6, so
    // 5 is refused. The odd stream "abc" gets a matching size of 5 and fails only in decoding.
    // Byte 0xE9 lies outside ASCII, so it needs a code page that covers it, which 20127 does not;
    // 0xAA has no character in 1253, which is damage rather than a lack of support.
    const Case cases[] = {
        {"no entries", with([](Message& m) { m.root_stream = m.root_properties().substr(0, 32); }), Status::Unsupported,
         msg::kNoStrings},
        {"40-byte table", with([&](Message& m) { m.root_stream = table_40; }), Status::Damaged, msg::kBadRootTable},
        {"table above the limit", with([&](Message& m) { m.root_stream = table_big; }), Status::ResourceLimit,
         msg::kPropertySize},
        {"integers only", with([](Message& m) {
             // The string streams stay in the file, but no entry names them any more. What counts
             // as a string property is the table, not the streams present.
             m.entries.clear();
             m.mask(0x40000).codepage(1252);
         }), Status::Unsupported, msg::kNoStrings},
        {"mixed kinds", with([](Message& m) { m.entry((0x0037u << 16) | 0x001E, Message::value(2)); }), Status::Damaged,
         msg::kMixedStrings},
        {"repeated tag", with([](Message& m) { m.codepage(1252).codepage(1252); }), Status::Damaged,
         msg::kDuplicateProperty},
        {"Unicode without mask", with([](Message& m) { m.entries.erase(m.entries.begin()); }), Status::Damaged,
         msg::kUnicodeFlag},
        {"8-bit with the Unicode bit", with([](Message& m) { m.eight_bit().mask(0x40000).string(kBody, "b"); }),
         Status::Damaged, msg::kUnicodeFlag},
        {"signed class", with([](Message& m) {
             // The old class entry has to go first. string() appends, so without this the repeated
             // tag would be a second defect in the same message.
             m.entries.erase(m.entries.begin() + 1);
             m.string(kClass, "IPM.Note.SMIME");
         }), Status::Unsupported, msg::kUnsupportedClass},
        {"appointment", with([](Message& m) {
             m.entries.erase(m.entries.begin() + 1);
             m.string(kClass, "IPM.Appointment");
         }), Status::Unsupported, msg::kUnsupportedClass},
        {"no class", with([](Message& m) { m.entries.erase(m.entries.begin() + 1); }), Status::Damaged,
         msg::kClassMissing},
        {"empty stream, size 0", with([](Message& m) { m.raw_string(kSubject, "", 0); }), Status::Damaged,
         msg::kStringLength},
        {"size off by one", with([](Message& m) { m.raw_string(kSubject, utf16le("ab"), 5); }), Status::Damaged,
         msg::kStringLength},
        {"odd UTF-16", with([](Message& m) { m.raw_string(kSubject, "abc"); }), Status::Damaged, msg::kTruncatedUtf16},
        {"lone surrogate", with([](Message& m) { m.raw_string(kSubject, std::string("\x00\xD8" "A\x00", 4)); }),
         Status::Damaged, "Unpaired UTF-16 surrogate 0xD800 at byte 0"},
        {"8-bit without code page", with([](Message& m) { m.eight_bit().string(kSubject, "caf\xE9").string(kBody, "b"); }),
         Status::Unsupported, msg::kNeedsCodepage},
        {"8-bit under 20127",
         with([](Message& m) { m.eight_bit().codepage(20127).string(kSubject, "caf\xE9").string(kBody, "b"); }),
         Status::Unsupported, msg::kNeedsCodepage},
        {"unmapped under 1253",
         with([](Message& m) { m.eight_bit().codepage(1253).string(kSubject, "\xAA").string(kBody, "b"); }),
         Status::Damaged, msg::kBadEncoding},
        {"vertical tab", with([](Message& m) { m.string(kSubject, "a\vb"); }), Status::Unsupported, msg::kControls},
        {"escape", with([](Message& m) { m.string(kSubject, "a\x1b"); }), Status::Unsupported, msg::kControls},
        {"NEL", with([](Message& m) { m.string(kSubject, "a\xC2\x85"); }), Status::Unsupported, msg::kControls},
        {"NUL inside", with([](Message& m) { m.raw_string(kSubject, std::string("a\0\0\0b\0", 6)); }),
         Status::Unsupported, msg::kControls},
        {"two NULs at the end", with([](Message& m) { m.raw_string(kSubject, std::string("a\0\0\0\0\0", 6)); }),
         Status::Unsupported, msg::kControls},
        {"no body", Message(), Status::Unsupported, msg::kNoPlainBody},
        {"recipient stream", with([](Message& m) { m.extra_streams.push_back("__recip_version1.0_#00000000"); }),
         Status::Damaged, msg::kRecipientNotStorage},
        {"attachment stream", with([](Message& m) { m.extra_streams.push_back("__attach_version1.0_#00000000"); }),
         Status::Damaged, msg::kAttachmentNotStorage},
        {"count mismatch", with([](Message& m) {
             // The header says 2 and the root holds 3 storages.
             m.header_recipients = 2;
             for (int i = 0; i < 3; ++i) m.storages.push_back(fmt::format("__recip_version1.0_#{:08X}", i));
         }), Status::Damaged, msg::kCountMismatch},
        // Mail as Outlook lays it out (a recipient, an attachment, the named
        // properties, a body in regular sectors) whose FAT sector is marked
        // end of chain: only the strict rule refuses it, unless a chain
        // reaches that sector.
        {"FAT sector marked end of chain", outlook_shaped([](testing::CfbImage& img) {
             img.fat[img.fat_locations[0]] = testing::cfb::kEndOfChain;
         }),
         Status::Unsupported, cfb::kBadFat},
        {"FAT sector marked end of chain inside a chain", outlook_shaped([](testing::CfbImage& img) {
             // The same mark as in the case before, but now the directory's chain runs on into the
             // FAT sector. The text stays the same while the status rises from Unsupported to
             // Damaged.
             img.fat[img.fat_locations[0]] = testing::cfb::kEndOfChain;
             img.fat[img.directory_locations.back()] = img.fat_locations[0];
         }),
         Status::Damaged, cfb::kBadFat},
        {"8-bit body over the combined limit",
         with([](Message& m) { m.eight_bit().string(kSubject, "x").string(kBody, std::string(2097151, 'b')); }),
         Status::ResourceLimit, msg::kCombinedText},
    };
    for (const auto& c : cases) {
        auto o = run(c.message);
        EXPECT_EQ(o.status, c.status) << c.name;
        // Exactly one message is expected, so a reader that went on after the first defect and
        // reported more would fail here.
        EXPECT_EQ(o.messages, std::vector<std::string>{std::string(c.text)}) << c.name;
        EXPECT_FALSE(o.page_count.has_value()) << c.name;
    }
    // The same mail with its FAT sector marked as such is counted.
    auto outlook = run(outlook_shaped(nullptr));
    EXPECT_EQ(outlook.status, Status::Ok) << ::testing::PrintToString(outlook.messages);
}

TEST(MsgReader, AcceptedVariants) {
    struct Case {
        const char* name;
        Message message;
        std::uint64_t rows;
        std::uint64_t header_fields;
    };
    // Adds no body, unlike the helper in Refusals, so each case sets its own.
    auto with = [](auto change) {
        Message m;
        change(m);
        return m;
    };
    // Rows are the header lines, a blank line if there are any, and the body lines: one header and
    // "b" make 1 + 1 + 1 = 3, a body alone has no blank line. In "allowed controls" the subject,
    // the blank line, x and y make 4, and the form feed adds the fifth. The To list broken over
    // two lines still takes one row. An empty Cc and a submit time of 0 are present values, so
    // each counts as a header field.
    const Case cases[] = {
        {"class in lower case", with([](Message& m) {
             m.entries.erase(m.entries.begin() + 1);
             m.string(kClass, "ipm.note").string(kBody, "b");
         }), 1, 0},
        {"empty string stored as its terminator", with([](Message& m) {
             m.raw_string(kCc, "", 2).string(kBody, "b");
         }), 3, 1},
        {"8-bit ASCII without code page", with([](Message& m) { m.eight_bit().string(kSubject, "x").string(kBody, "b"); }),
         3, 1},
        {"8-bit under 1252", with([](Message& m) {
             m.eight_bit().codepage(1252).string(kSubject, "caf\xE9").string(kBody, "b");
         }), 3, 1},
        {"8-bit under 65001", with([](Message& m) {
             m.eight_bit().codepage(65001).string(kSubject, "caf\xC3\xA9").string(kBody, "b");
         }), 3, 1},
        {"allowed controls", with([](Message& m) { m.string(kSubject, "a\tb\fc").string(kBody, "x\r\ny\n"); }), 5, 1},
        {"two-line To list", with([](Message& m) {
             m.string(kTo, "Ada;\r\n    Charles").string(kBody, "b");
         }), 3, 1},
        {"body alone", with([](Message& m) { m.string(kBody, "one\ntwo"); }), 2, 0},
        {"submit time only", with([](Message& m) { m.time(0).string(kBody, "b"); }), 3, 1},
    };
    for (const auto& c : cases) {
        auto o = run(c.message);
        // Ends the test on failure, because the lookups below read the page count without asking
        // whether there is one.
        ASSERT_EQ(o.status, Status::Ok) << c.name << " " << ::testing::PrintToString(o.messages);
        EXPECT_EQ(member(o, "printableRows"), c.rows) << c.name;
        EXPECT_EQ(member(o, "selectedHeaderFields"), c.header_fields) << c.name;
    }

    Message attached;
    // The counts match the two attachment storages and the one recipient; the named-property
    // storage belongs to neither. Left-out attachments give a warning and do not change the Ok
    // status.
    attached.header_attachments = 2;
    attached.header_recipients = 1;
    attached.storages = {"__attach_version1.0_#00000000", "__attach_version1.0_#00000001",
                         "__recip_version1.0_#00000000", "__nameid_version1.0"};
    attached.string(kBody, "b");
    auto o = run(attached);
    ASSERT_EQ(o.status, Status::Ok);
    EXPECT_EQ(o.messages, std::vector<std::string>{std::string(msg::kWarnAttachments)});
    EXPECT_EQ(member(o, "attachmentsOmitted"), 2u);
    EXPECT_EQ(member(o, "recipientObjects"), 1u);
    // Without a code page property the member is still written, as null, so a reader of the result
    // can tell it from a number.
    EXPECT_TRUE(o.page_count->supporting.get("messageCodepage")->is_null());
    Message eight;
    eight.eight_bit().string(kBody, "b");
    EXPECT_EQ(*run(eight).page_count->supporting.get("encoding")->as_string(), "declared message code page or ASCII");
}

// msg::string over one subject stream of `bytes` whose size field says `declared`.
xlsx::Result<std::optional<std::string>> subject(bool unicode, std::string bytes, std::uint32_t declared) {
    Message m;
    // Before raw_string, because eight_bit() clears the entries and streams.
    if (!unicode) m.eight_bit();
    m.raw_string(kSubject, std::move(bytes), declared);
    testing::TempDir dir;
    auto opened = files::open_regular(m.write(dir));
    EXPECT_TRUE(opened.ok());
    auto file = cfb::File::open(msg::make_input(std::move(opened->fd), free_work()), cfb::Mode::Strict);
    EXPECT_TRUE(file.ok());
    // Filled from the entries in memory rather than parsed from the property stream, so the result
    // depends on msg::string and the compound file alone.
    msg::PropertyMap map;
    for (const auto& [tag, value] : m.entries) std::copy(value.begin(), value.end(), map[tag].begin());
    return msg::string(*file, map, kSubject, unicode, std::nullopt, free_work());
}

TEST(MsgReader, StringTerminatorsAndEmptyValues) {
    const std::string nul(1, '\0'), nul16(2, '\0');
    struct Case {
        const char* name;
        bool unicode;
        std::string bytes;
        std::uint32_t declared;
        std::optional<std::string> text;  // none: refused
        std::string_view refusal = {};
    };
    // Two sizes are valid: the stream's length plus a terminator, or the stream's length itself if
    // it ends in exactly one NUL. "Notes" with a NUL is 12 bytes, so 14 and 12 pass and 10 does
    // not; without the NUL it is 10 bytes and 12 alone passes. The size is judged before the
    // content: "a" with two NULs is 6 bytes, so a size of 6 fails as a length, while 8 gets
    // through and fails on the extra NUL.
    const Case cases[] = {
        // One NUL at the end, the size its stream's length and a terminator
        // more, as ordinary Outlook mail stores its display and subject lines.
        {"UTF-16 ended by NUL", true, utf16le("Notes") + nul16, 14, "Notes"},
        {"8-bit ended by NUL", false, "Notes" + nul, 7, "Notes"},
        {"UTF-16 without NUL", true, utf16le("Notes"), 12, "Notes"},
        {"8-bit without NUL", false, "Notes", 6, "Notes"},
        // One NUL at the end and the size of the stream itself, as some
        // writers store the terminator inside the stream ("IPM.Note\0", 9).
        {"UTF-16 ended by NUL, size of the stream", true, utf16le("Notes") + nul16, 12, "Notes"},
        {"8-bit ended by NUL, size of the stream", false, "Notes" + nul, 6, "Notes"},
        // Empty Cc and Bcc lines: no bytes, or the terminator alone.
        {"UTF-16 empty", true, "", 2, ""},
        {"8-bit empty", false, "", 1, ""},
        {"UTF-16 terminator alone", true, nul16, 2, ""},
        {"8-bit terminator alone", false, nul, 1, ""},
        {"UTF-16 terminator alone, size with it", true, nul16, 4, ""},
        // Every other size is refused.
        {"UTF-16 empty, size 0", true, "", 0, std::nullopt, msg::kStringLength},
        {"8-bit empty, size 2", false, "", 2, std::nullopt, msg::kStringLength},
        {"UTF-16 terminator alone, size 3", true, nul16, 3, std::nullopt, msg::kStringLength},
        {"8-bit terminator alone, size 0", false, nul, 0, std::nullopt, msg::kStringLength},
        {"UTF-16 ended by NUL, size of the text", true, utf16le("Notes") + nul16, 10, std::nullopt,
         msg::kStringLength},
        {"8-bit ended by NUL, size of the text", false, "Notes" + nul, 5, std::nullopt, msg::kStringLength},
        {"8-bit without NUL, size of the stream", false, "Notes", 5, std::nullopt, msg::kStringLength},
        {"UTF-16 without NUL, size of the stream", true, utf16le("Notes"), 10, std::nullopt, msg::kStringLength},
        {"UTF-16 two NULs, size of the stream", true, utf16le("a") + nul16 + nul16, 6, std::nullopt,
         msg::kStringLength},
        {"8-bit two NULs, size of the stream", false, "a" + nul + nul, 3, std::nullopt, msg::kStringLength},
        {"8-bit NUL inside, size of the stream", false, "a" + nul + "b", 3, std::nullopt, msg::kStringLength},
        // Only one NUL is a terminator; any other is a control character.
        {"UTF-16 two NULs", true, utf16le("a") + nul16 + nul16, 8, std::nullopt, msg::kControls},
        {"8-bit two NULs", false, "a" + nul + nul, 4, std::nullopt, msg::kControls},
        {"8-bit NUL inside", false, "a" + nul + "b", 4, std::nullopt, msg::kControls},
        {"UTF-16 half a NUL", true, utf16le("ab") + nul, 7, std::nullopt, msg::kTruncatedUtf16},
        {"UTF-16 control before NUL", true, utf16le("a\x1b") + nul16, 8, std::nullopt, msg::kControls},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = subject(c.unicode, c.bytes, c.declared);
        if (c.text) {
            ASSERT_TRUE(read.ok()) << read.error().message;
            // The value is an optional, so an empty text has to come back as a present "" and not
            // as a missing property.
            EXPECT_EQ(read.value(), c.text);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().message, c.refusal);
        }
    }

    // A message of the usual shape is counted: the lines end in NUL and the
    // empty Cc is the terminator alone.
    Message m;
    // Each size is the stream and a terminator more: "Ada" is 6 + 2 = 8 bytes and declared as 10,
    // "Charles" 14 + 2 = 16 and declared as 18. The Cc has the size of its stream, 2. It counts as
    // a field although it is empty, which makes four with From, To and Subject.
    m.raw_string(kFrom, utf16le("Ada") + nul16, 10).raw_string(kTo, utf16le("Charles") + nul16, 18)
        .raw_string(kCc, nul16, 2).raw_string(kSubject, utf16le("Notes") + nul16, 14).string(kBody, "Hello");
    auto o = run(m);
    ASSERT_EQ(o.status, Status::Ok) << ::testing::PrintToString(o.messages);
    EXPECT_EQ(member(o, "selectedHeaderFields"), 4u);

    // A writer that keeps the terminator inside each stream and gives the
    // stream's length as the size, in both string kinds.
    for (bool unicode : {true, false}) {
        SCOPED_TRACE(unicode);
        Message inside;
        inside.unicode = unicode;
        // Drops the class from the constructor, which was stored without a terminator and as
        // Unicode. The loop below adds it again in the form under test.
        inside.entries.clear();
        inside.streams.clear();
        // The bit has to agree with the string kind, so the 8-bit message goes without it.
        if (unicode) inside.mask(0x40000);
        for (auto [id, text] : {std::pair{kClass, "IPM.Note"}, std::pair{kSubject, "Notes"}, std::pair{kBody, "Hello"}}) {
            const std::string bytes = unicode ? utf16le(text) + nul16 : std::string(text) + nul;
            inside.raw_string(id, bytes, static_cast<std::uint32_t>(bytes.size()));
        }
        auto read = run(inside);
        ASSERT_EQ(read.status, Status::Ok) << ::testing::PrintToString(read.messages);
        // Only the subject is a header line; class and body do not count.
        EXPECT_EQ(member(read, "selectedHeaderFields"), 1u);
    }
}

TEST(MsgReader, SubmitTimes) {
    struct Case {
        std::uint64_t filetime;
        const char* text;
    };
    // The fraction takes as many digits as it needs, in groups of three. 10000 steps are a
    // millisecond and give .001, 10 steps a microsecond and six digits, one step 100 nanoseconds
    // and nine digits. A whole second has no fraction. Zero is the start of 1601, and the largest
    // 64-bit value still gives a date, its five-digit year written with a plus sign.
    const Case cases[] = {
        {116444736000000000ull, "1970-01-01T00:00:00+00:00"},
        {133000000000000000ull, "2022-06-18T04:26:40+00:00"},
        {133000000000010000ull, "2022-06-18T04:26:40.001+00:00"},
        {133000000000000010ull, "2022-06-18T04:26:40.000001+00:00"},
        {133000000000000001ull, "2022-06-18T04:26:40.000000100+00:00"},
        {0, "1601-01-01T00:00:00+00:00"},
        {UINT64_MAX, "+60056-05-28T05:36:10.955161500+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(msg::submit_time(c.filetime), c.text) << c.filetime;
}

TEST(MsgReader, LimitsAndInput) {
    // 4,096 children of the root are read; one more is refused.
    for (int children : {4096, 4097}) {
        Message m;
        m.string(kBody, "b");
        const int own = 1 + static_cast<int>(m.streams.size());  // the property stream and the string streams
        // own is 3 here: the property stream, the class and the body. So 4093 or 4094 empty
        // storages are added, with names that are neither recipients nor attachments.
        for (int i = own; i < children; ++i) m.storages.push_back(fmt::format("s{:05}", i));
        auto o = run(m);
        if (children == 4096) {
            EXPECT_EQ(o.status, Status::Ok) << ::testing::PrintToString(o.messages);
        } else {
            EXPECT_EQ(o.status, Status::ResourceLimit);
            EXPECT_EQ(o.messages, std::vector<std::string>{std::string(msg::kRootObjects)});
        }
    }

    testing::TempDir dir;
    const auto over = dir.write("over.msg", "");
    // Growing the file avoids writing that much data. It holds nothing but zeros and is no
    // compound file, so the size message also shows that the size is checked before the content.
    std::filesystem::resize_file(over, msg::kFileLimit + 1);
    auto big = msg::count_controlled(over, free_work(), {});
    EXPECT_EQ(big.status, Status::ResourceLimit);
    EXPECT_EQ(big.messages, std::vector<std::string>{std::string(msg::kFileSize)});

    auto plain = msg::count_controlled(dir.write("plain.msg", "not a compound file"), free_work(), {});
    EXPECT_EQ(plain.status, Status::Damaged);
    EXPECT_EQ(plain.messages, std::vector<std::string>{std::string(cfb::kNotCompound)});

    auto missing = msg::count_controlled(dir.path() / "missing.msg", free_work(), {});
    EXPECT_EQ(missing.status, Status::Inaccessible);

    // A bad profile refuses before the file is touched.
    pages::TextProfile bad;
    bad.line_spacing_percent = 79;
    // The path does not exist. Had the reader opened the file first, the status would be
    // Inaccessible as above.
    auto refused = msg::count_controlled(dir.path() / "missing.msg", free_work(), bad);
    EXPECT_EQ(refused.status, Status::Damaged);
    EXPECT_EQ(refused.messages, std::vector<std::string>{std::string(pages::kInvalidTextProfile)});

    // The large file serves only to get an open descriptor; the checks below read the texts and
    // budgets of the input.
    auto opened = files::open_regular(over);
    ASSERT_TRUE(opened.ok());
    auto input = msg::make_input(std::move(opened->fd), free_work());
    EXPECT_EQ(input->work_limit_text(), "MSG compound work limit");
    EXPECT_EQ(input->read_limit_text(), "MSG compound read limit: 64 MiB");
    EXPECT_EQ(input->read_budget(), compound::kReadBudget);
    EXPECT_EQ(input->work_budget(), compound::kWorkBudget);
}

TEST(MsgReader, Stops) {
    Message m;
    m.string(kSubject, "s").string(kBody, "one\ntwo");
    testing::TempDir dir;
    const auto path = m.write(dir);
    control::ScanControl counting("msg-count");
    // A countdown too long to run out, used as a counter: 1000000 less what is left is the number
    // of checks one whole run makes.
    const auto countdown = testing::stop_after_checks(counting, 1000000, Status::Cancelled);
    ASSERT_EQ(msg::count_controlled(path, testing::without_deadline(counting), {}).status, Status::Ok);
    const auto checks = static_cast<std::uint64_t>(1000000 - countdown->checks_left());
    // More than 5 keeps checks - 1 from wrapping and makes the four allowances below different
    // from each other.
    ASSERT_GT(checks, 5u);
    // Stops at the first check, early, halfway and at the very last one. The last shows that a run
    // cancelled just before its end still gives no page count.
    for (std::uint64_t allowed : {std::uint64_t{0}, std::uint64_t{2}, checks / 2, checks - 1}) {
        // A new control for each round, because a stop stays recorded in the control it hit.
        control::ScanControl scan("msg-stop");
        testing::stop_after_checks(scan, allowed, Status::Cancelled);
        auto o = msg::count_controlled(path, testing::without_deadline(scan), {});
        EXPECT_EQ(o.status, Status::Cancelled) << allowed;
        EXPECT_EQ(o.messages, std::vector<std::string>{"MSG processing stopped: Cancelled"}) << allowed;
        EXPECT_FALSE(o.page_count.has_value());
    }
}

}  // namespace
}  // namespace quillmere
