/*
 * Tests the reader that counts all slides and hidden slides in binary presentation files, both
 * layer by layer and through whole files. The Current User stream gives the offset of the current
 * edit, the document stream is cut into top-level records, the chain of edits yields a directory
 * from persist ids to record offsets, and the document container is resolved through that
 * directory to masters and slides. The support writers build the input in memory, usually valid
 * except for one planned fault. Tables of cases then compare status and message, and budgets are
 * tried at the limit and one step above it.
 */
#include "ppt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "presentation.h"
#include "presentation_outcome.h"
#include "support/byte_order.h"
#include "support/cfb_writer.h"
#include "support/ppt_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere::presentation {
namespace {

using scan::Status;
using testing::CurrentUser;
using testing::kPptMasterId;
using testing::ppt_container;
using testing::ppt_record;
using testing::ppt_slide_atom;
using testing::ppt_slide_persist;
using testing::ppt_slide_show_info;
using testing::PptDeck;
using testing::PptSlide;
using testing::PptStream;

// Runs the whole reader on bytes by way of a real file. The temporary directory is a local object,
// so it lives until the count in the return statement has been made.
xlsx::Result<SlideTally> count_file(const std::string& bytes) {
    testing::TempDir dir;
    return ppt::counts(dir.write("deck.ppt", bytes), free_work());
}

// The smallest accepted main master: a container of type 1016 whose slide atom has layout 1 and
// names no parent, written as 0. The master cases below show that another layout or a parent is
// refused.
std::string main_master() { return ppt_container(1016, 0, ppt_slide_atom(1, 0)); }
// Builds a slide container with its slide atom first, as the reader demands. Passing nullopt for
// the info byte leaves the visibility atom out altogether, which differs from 0, a visible slide.
// Extra bytes go last, so a case can add a second atom or a foreign record to an otherwise valid
// slide.
std::string slide(std::uint32_t layout = 16, std::optional<std::uint8_t> info = 0, std::string extra = "",
                  std::uint32_t master = kPptMasterId) {
    std::string children = ppt_slide_atom(layout, master);
    if (info) children += ppt_slide_show_info(*info);
    return ppt_container(1006, 0, children + extra);
}
// The instance number tells the lists apart: 1 is masters, 0 is slides and 2 is notes. By default
// the list names one master at persist id 2, the id that the first part gets from the document
// helper.
std::string masters_list(std::string_view children = ppt_slide_persist(2, kPptMasterId)) {
    return ppt_container(4080, 1, children);
}
std::string slides_list(std::string_view children) { return ppt_container(4080, 0, children); }
// Puts the document atom first and the end atom last, so whatever a case adds after the result
// lies behind the end of the document.
std::string document_body(std::string_view lists) {
    return testing::ppt_document_atom() + std::string(lists) + testing::ppt_end_document_atom();
}

// A document stream whose `parts` get persist ids 2, 3, ... and whose
// document container (id 1) holds `body`; `aliases` names further ids for
// parts (id -> index); one edit names them all. Runs the document layer.
xlsx::Result<SlideTally> document(const std::vector<std::string>& parts, std::string_view body,
                                  const std::map<std::uint32_t, std::size_t>& aliases = {},
                                  std::uint16_t container_type = 1000) {
    PptStream stream;
    std::map<std::uint32_t, std::uint32_t> persist;
    std::vector<std::uint32_t> offsets;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Parts are written in order, so part 0 gets persist id 2 and part 1 gets id 3. The cases
        // below use these ids in their lists.
        offsets.push_back(stream.append(parts[i]));
        persist[static_cast<std::uint32_t>(2 + i)] = offsets.back();
    }
    // An alias stores the offset of a part already written, so two persist ids lead to one record.
    // An alias equal to a part's own id would replace that part's entry.
    for (const auto& [id, index] : aliases) persist[id] = offsets[index];
    // The document container goes in after the parts and always under id 1, the only document
    // reference that the edit tests accept.
    persist[1] = stream.append(ppt_container(container_type, 0, body));
    // The seed of 10000 is far above the ids used by the callers, so the check of ids against the
    // seed does not get in the way of the document layer.
    stream.edit(persist, 10000);
    auto top = ppt::records(stream.bytes, free_work());
    // Errors of the lower layers come back unchanged, so a case whose stream is itself malformed
    // shows their message and not one from the document layer.
    if (!top) return err(top.error());
    auto directory = ppt::directory(stream.last_edit, *top, free_work());
    if (!directory) return err(directory.error());
    return ppt::document(*top, *directory, free_work());
}

TEST(PptReader, CountsLiveSlidesAndTheirExplicitVisibility) {
    PptDeck deck;
    // Four live slides, two of them hidden, give two pages. The slide with layout 1 counts like
    // the others.
    deck.slides = {{}, {.hidden = true}, {.layout = 1}, {.hidden = true}};
    deck.slides[2].extra = ppt_record(4080 + 1, 0, 0, "xx");  // an unknown record inside a slide is passed over
    testing::TempDir dir;
    // The extension is in upper case on purpose: choosing the reader must not depend on its case.
    const auto path = dir.write("deck.PPT", deck.build());
    auto outcome = count_controlled(path, free_work(), {});
    // The page count is dereferenced next, so the test has to stop here when the status is not Ok.
    ASSERT_EQ(outcome.status, Status::Ok) << ::testing::PrintToString(outcome.messages);
    const pages::PageCount& count = *outcome.page_count;
    EXPECT_EQ(count.pages, 2u);
    // The hidden and included slides must add up to the total, here 2 + 2 = 4.
    EXPECT_EQ(json::to_string(count.supporting),
              R"({"format":"ppt","hiddenSlides":2,"includedSlides":2,"parserVersion":"quillmere-ppt/1","slides":4})");
    EXPECT_EQ(count.limitations, (std::vector<std::string>{std::string(kLimitation), std::string(kPptLimitation)}));
    EXPECT_FALSE(count.validate().has_value());

    // The slide show slide info atom decides: bit 2 of byte 10 only.
    for (auto [byte, hidden] :
         {std::pair<std::uint8_t, bool>{0x04, true}, {0x00, false}, {0x01, false}, {0xFB, false}, {0x05, true}}) {
        // Of the values tried, 0xFB has every bit set except 0x04 and leaves the slide visible,
        // while 0x05 has 0x04 beside another bit and hides it. Going through the document layer
        // lets the test set the byte directly.
        auto tally = document({main_master(), slide(16, byte)},
                              document_body(masters_list() + slides_list(ppt_slide_persist(3, 256))));
        ASSERT_TRUE(tally) << tally.error();
        EXPECT_EQ(tally->hidden, hidden ? 1u : 0u) << int(byte);
    }
}

TEST(PptReader, LaterEditsAndLargeFilesAreRead) {
    PptDeck deck;
    deck.slides = {{}, {.hidden = true}};
    // Further edits after the first must not add slides or lose any: the tally stays at two
    // slides, one of them hidden.
    deck.later_edits = 3;
    auto tally = count_file(deck.build());
    ASSERT_TRUE(tally) << tally.error();
    EXPECT_EQ(*tally, (SlideTally{2, 1}));

    // A file of exactly 16 MiB is read (filler after the last sector); one
    // byte more is refused before it is parsed.
    testing::CfbNode root = testing::CfbNode::root();
    // The stream and the offset of its current edit belong together; a Current User record with
    // another offset would not lead to the edit chain.
    auto [stream, current] = deck.document();
    CurrentUser user;
    user.current_edit = current;
    root.add_stream("Current User", testing::ppt_current_user(user));
    root.add_stream("PowerPoint Document", stream);
    testing::CfbImage image = testing::CfbWriter(root).layout();
    // The size without filler is measured first, and the filler then makes up the difference to
    // the limit. This needs a base below the limit, since the subtraction is unsigned.
    const std::size_t base = image.serialize().size();
    image.trailing.assign(ppt::kFileLimit - base, '\0');
    const std::string exact = image.serialize();
    ASSERT_EQ(exact.size(), ppt::kFileLimit);
    EXPECT_TRUE(count_file(exact)) << count_file(exact).error();
    // The extra byte is a zero behind the last sector, so only the size of the file can be the
    // reason for the refusal.
    auto over = outcome(count_file(exact + std::string(1, '\0')));
    EXPECT_EQ(over.status, Status::ResourceLimit);
    EXPECT_EQ(over.message, ppt::kFileSize);
}

TEST(PptReader, RootAndStreamRefusals) {
    std::string valid = PptDeck{.slides = {{}}}.build();
    auto [stream, current] = PptDeck{.slides = {{}}}.document();
    CurrentUser user;
    user.current_edit = current;
    const std::string current_user = testing::ppt_current_user(user);
    // Starts from a root that holds both required streams and then applies one change, so a
    // refusal can be put down to that change. The root counts two entries before the change runs.
    auto with_root = [&](const std::function<void(testing::CfbNode&)>& change) {
        testing::CfbNode root = testing::CfbNode::root();
        root.add_stream("Current User", current_user);
        root.add_stream("PowerPoint Document", stream);
        change(root);
        return testing::CfbWriter(root).build();
    };
    // PowerPoint 95's Current User stream: a length, then the user's name.
    std::string earlier_user;
    // A four-byte length of 3 followed by three letters, 7 bytes in all and thus shorter than the
    // 8-byte record header of the newer form.
    testing::append_le(earlier_user, 3, 4);
    earlier_user += "Ada";
    // The explicit length of 8 is needed because the literal contains zero bytes. Its last four
    // bytes are the little-endian body length 0x20, which matches the 32 filler bytes.
    const std::string earlier_document = std::string("\x00\x00\x10\x27\x20\x00\x00\x00", 8) + std::string(32, 'd');
    // Writes just the streams it is given, which lets a case leave out a required stream.
    auto file = [](const std::vector<std::pair<std::string, std::string>>& streams) {
        testing::CfbNode root = testing::CfbNode::root();
        for (const auto& [name, data] : streams) root.add_stream(name, data);
        return testing::CfbWriter(root).build();
    };
    // An accepted file is expressed as status Ok with an empty message, so accepted and refused
    // files go through the same comparison.
    struct Case {
        const char* name;
        std::string file;
        Status status;
        std::string_view message;
    };
    const Case cases[] = {
        {"1025 root entries", with_root([](testing::CfbNode& root) {
             // With the two required streams this makes 1025 entries, one over the limit; the
             // check after the loop adds 1022 and stays at 1024.
             for (int i = 0; i < 1023; ++i) root.add_stream("s" + std::to_string(i), "x");
         }),
         Status::ResourceLimit, ppt::kRootDirectoryLimit},
        {"names equal in full upper case", with_root([](testing::CfbNode& root) {
             // The sharp s becomes SS in full upper case, so this name equals the next one
             // although the two differ in length. The literal is split because the letter e is a
             // hex digit and would otherwise be read as part of the escape before it.
             root.add_stream(
                 "Stra\xC3\x9F"
                 "e",
                 "x");
             root.add_stream("STRASSE", "x");
         }),
         Status::Damaged, ppt::kDuplicateRootNames},
        {"dual storage", with_root([](testing::CfbNode& root) { root.add_storage("PP97_DUALSTORAGE"); }),
         Status::Unsupported, ppt::kDualStorage},
        {"encryption info", with_root([](testing::CfbNode& root) { root.add_stream("EncryptionInfo", "x"); }),
         Status::PasswordRequired, ppt::kEncryptedPackage},
        {"encrypted package", with_root([](testing::CfbNode& root) { root.add_stream("EncryptedPackage", "x"); }),
         Status::PasswordRequired, ppt::kEncryptedPackage},
        {"no Current User", file({{"PowerPoint Document", stream}}), Status::Damaged, ppt::kStreamMissing},
        {"Current User is a storage",
         testing::CfbWriter([&] {
             testing::CfbNode root = testing::CfbNode::root();
             // The name is right but the entry is a storage, which is reported differently from a
             // stream that does not exist.
             root.add_storage("Current User");
             root.add_stream("PowerPoint Document", stream);
             return root;
         }())
             .build(),
         Status::Damaged, ppt::kWrongRole},
        {"Current User over 4096 bytes", testing::ppt_file(stream, current_user + std::string(4096, '\0')),
         Status::ResourceLimit, ppt::kStreamSize},
        {"not a compound file", "plain text", Status::Damaged, cfb::kNotCompound},
        // PowerPoint 4.0 and 95 files, recognised before the 97 structure is
        // required; a 97 file that also holds a stream of those names is read.
        {"PowerPoint 4.0", file({{"PP40", earlier_document}, {"\x05SummaryInformation", "summary"}}),
         Status::Unsupported, ppt::kOldVersion},
        {"PowerPoint 95",
         file({{"Current User", earlier_user},
               {"PowerPoint Document", earlier_document},
               {"Header", "header"},
               {"PersistentStorage Directory", std::string(16, '\0')}}),
         Status::Unsupported, ppt::kOldVersion},
        {"PowerPoint 95 Current User", testing::ppt_file(stream, earlier_user), Status::Unsupported, ppt::kOldVersion},
        {"empty Current User", testing::ppt_file(stream, ""), Status::Unsupported, ppt::kOldVersion},
        {"97 Current User cut short", testing::ppt_file(stream, current_user.substr(0, 20)), Status::Damaged,
         ppt::kExceedsContainer},
        {"PP40 stream beside the 97 document", testing::ppt_file(stream, current_user, {{"PP40", "x"}}), Status::Ok,
         ""},
        {"Header stream alone", testing::ppt_file(stream, current_user, {{"Header", "x"}}), Status::Ok, ""},
    };
    for (const Case& c : cases) {
        // Each file goes through the complete reader, so a case also shows which check comes first
        // when several could apply.
        auto got = outcome(count_file(c.file));
        EXPECT_EQ(got.status, c.status) << c.name;
        EXPECT_EQ(got.message, c.message) << c.name;
    }
    // The accepted side of the root entry limit: 1022 extra streams and the two required ones make
    // 1024.
    EXPECT_TRUE(count_file(with_root([](testing::CfbNode& root) {
        for (int i = 0; i < 1022; ++i) root.add_stream("s" + std::to_string(i), "x");
    })));
    // PowerPoint's Current User stream: the Unicode name after the record,
    // the stream padded with zeros to 4,096 bytes.
    CurrentUser padded = user;
    padded.name_after_record = true;
    // This is also the largest Current User stream accepted; the case above that appends 4096
    // zeros to a full record goes over it and is refused for its size.
    padded.pad_to = 4096;
    EXPECT_TRUE(count_file(testing::ppt_file(stream, testing::ppt_current_user(padded))));
    // A path that cannot be opened gives its own status. The wording is left open, and only an
    // empty message would fail.
    auto missing = outcome(ppt::counts("/nonexistent/deck.ppt", free_work()));
    EXPECT_EQ(missing.status, Status::Inaccessible);
    EXPECT_FALSE(missing.message.empty());
}

TEST(PptCurrentUser, RecordFraming) {
    // Builds a Current User stream that is valid until the change is applied. The edit offset 77
    // is an arbitrary value that the loop at the end expects back from each accepted case.
    auto user = [](const std::function<void(CurrentUser&)>& change) {
        CurrentUser u;
        u.current_edit = 77;
        change(u);
        return testing::ppt_current_user(u);
    };
    // The same with the Unicode name behind the record instead of inside it. The change runs last,
    // so it can override the name settings made here.
    auto powerpoint = [&](const std::function<void(CurrentUser&)>& change) {
        return user([&](CurrentUser& u) {
            u.name = "Anne";
            u.name_after_record = true;
            change(u);
        });
    };
    // The four-letter name gives a record length of 24 + 4 = 28. The Unicode name that follows is
    // not counted in it, which is the layout the later cases depend on.
    ASSERT_EQ(testing::load_le32(powerpoint([](CurrentUser&) {}), 4), 28u);
    std::string short_body = ppt_record(4086, 0, 0, std::string(2, '\0'));
    // Cutting the bytes is not enough: the length field at offset 4 must be lowered as well, or
    // the record would claim more than the stream holds and fail the earlier check for that. The
    // same pair of steps is used for the other shortened bodies.
    std::string body_12 = user([](CurrentUser&) {}).substr(0, 8 + 12);
    testing::store_le(body_12, 4, 12, 4);
    // With 16 bytes the version check answers with Unsupported, while 12 bytes end too early and
    // count as damaged.
    std::string body_16 = user([](CurrentUser&) {}).substr(0, 8 + 16);
    testing::store_le(body_16, 4, 16, 4);
    std::string body_17 = user([](CurrentUser&) {}).substr(0, 8 + 17);
    testing::store_le(body_17, 4, 17, 4);
    // A body of 22 bytes is below the 24 that a record takes even before its name is counted, so a
    // field must run out.
    std::string name_cut = user([](CurrentUser&) {}).substr(0, 8 + 22);
    testing::store_le(name_cut, 4, 22, 4);
    // The length grows together with the data, so the record still fills the stream exactly and
    // only the size of the Unicode name is wrong.
    std::string unicode_long = user([](CurrentUser&) {}) + "x";
    testing::store_le(unicode_long, 4, testing::load_le32(unicode_long, 4) + 1, 4);
    // The opposite fault: one byte less in both data and length.
    std::string unicode_short = user([](CurrentUser&) {});
    unicode_short.pop_back();
    testing::store_le(unicode_short, 4, testing::load_le32(unicode_short, 4) - 1, 4);
    // The bytes are a bare Current User stream, handed to the parser without a compound file
    // around it.
    struct Case {
        const char* name;
        std::string bytes;
        Status status;
        std::string_view message;
    };
    const Case cases[] = {
        {"7 bytes", std::string(7, '\0'), Status::Damaged, ppt::kTruncatedHeader},
        {"body past the stream", ppt_record(4086, 0, 0, "abc", 4), Status::Damaged, ppt::kExceedsContainer},
        {"other record type", ppt_record(4085, 0, 0, ""), Status::Damaged, ppt::kIdentity},
        {"version bits", ppt_record(4086, 1, 0, ""), Status::Damaged, ppt::kIdentity},
        {"trailing bytes", user([](CurrentUser& u) { u.trailing = "z"; }), Status::Damaged, ppt::kCurrentUser},
        {"body of 2", short_body, Status::Damaged, ppt::kTruncatedField},
        {"size 21", user([](CurrentUser& u) { u.size = 21; }), Status::Damaged, ppt::kCurrentUser},
        {"encrypted token", user([](CurrentUser& u) { u.token = 0xF3D1C4DF; }), Status::PasswordRequired,
         ppt::kEncrypted},
        {"unknown token", user([](CurrentUser& u) { u.token = 1; }), Status::Unsupported, ppt::kUnknownEncryption},
        {"body of 12", body_12, Status::Damaged, ppt::kTruncatedField},
        {"name length 256", user([](CurrentUser& u) { u.name_length = 256; }), Status::Unsupported,
         ppt::kStorageVersion},
        {"body of 16", body_16, Status::Unsupported, ppt::kStorageVersion},
        {"body of 17 with a good start", body_17, Status::Unsupported, ppt::kStorageVersion},
        {"file version 1013", user([](CurrentUser& u) { u.doc_version = 1013; }), Status::Unsupported,
         ppt::kStorageVersion},
        {"major 4", user([](CurrentUser& u) { u.major = 4; }), Status::Unsupported, ppt::kStorageVersion},
        {"minor 1", user([](CurrentUser& u) { u.minor = 1; }), Status::Unsupported, ppt::kStorageVersion},
        {"name cut short", name_cut, Status::Damaged, ppt::kTruncatedField},
        {"release 10", user([](CurrentUser& u) { u.release = 10; }), Status::Damaged, ppt::kFraming},
        {"Unicode name one byte long", unicode_long, Status::Damaged, ppt::kFraming},
        {"Unicode name one byte short", unicode_short, Status::Damaged, ppt::kFraming},
        // PowerPoint writes the Unicode name after a record of length 24 + n.
        {"name after the record", powerpoint([](CurrentUser&) {}), Status::Ok, ""},
        {"name after the record, zeros to 4096 bytes", powerpoint([](CurrentUser& u) { u.pad_to = 4096; }),
         Status::Ok, ""},
        {"name after the record, then a non-zero byte", powerpoint([](CurrentUser& u) { u.trailing = "z"; }),
         Status::Damaged, ppt::kCurrentUser},
        {"name after the record one byte short", powerpoint([](CurrentUser& u) {
             // Turns off the writer's own Unicode name and puts 7 bytes in its place. Four letters
             // need 8 bytes at two bytes each, so the name is one byte short.
             u.unicode_name = false;
             u.trailing = std::string(7, 'a');
         }),
         Status::Damaged, ppt::kCurrentUser},
        {"zeros after a record that holds the name", user([](CurrentUser& u) { u.pad_to = 4096; }),
         Status::Damaged, ppt::kCurrentUser},
        {"encrypted, name after the record", powerpoint([](CurrentUser& u) { u.token = 0xF3D1C4DF; }),
         Status::PasswordRequired, ppt::kEncrypted},
        {"encrypted, then other bytes", user([](CurrentUser& u) {
             // The encryption token is judged before what follows the record: the same extra byte
             // after an unencrypted record is reported as a damaged stream.
             u.token = 0xF3D1C4DF;
             u.trailing = "z";
         }),
         Status::PasswordRequired, ppt::kEncrypted},
        {"release 8", user([](CurrentUser&) {}), Status::Ok, ""},
        {"release 9", user([](CurrentUser& u) { u.release = 9; }), Status::Ok, ""},
        {"no Unicode name", user([](CurrentUser& u) { u.unicode_name = false; }), Status::Ok, ""},
        {"empty name", user([](CurrentUser& u) { u.name.clear(); }), Status::Ok, ""},
    };
    for (const Case& c : cases) {
        auto result = ppt::current_edit(c.bytes);
        auto got = outcome(result);
        EXPECT_EQ(got.status, c.status) << c.name;
        EXPECT_EQ(got.message, c.message) << c.name;
        // An offset exists only on success, so refused cases are compared by status and message
        // alone.
        if (result) {
            EXPECT_EQ(*result, 77u) << c.name;
        }
    }
}

TEST(PptRecords, TileTheBufferExactly) {
    // An empty buffer is a valid, empty list and not a truncated header.
    EXPECT_TRUE(ppt::records("", free_work())->empty());
    // The second record carries the largest version, 15 in four bits, and the largest instance,
    // 0xFFF in twelve, so a wrong mask or shift in the header would show.
    const std::string two = ppt_record(1, 2, 3, "ab") + ppt_record(4, 15, 0xFFF, "");
    auto list = ppt::records(two, free_work());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].body, "ab");
    // The end is an offset in the buffer, 8 header bytes plus 2 body bytes, and the next record
    // starts right there.
    EXPECT_EQ((*list)[0].end, 10u);
    EXPECT_TRUE((*list)[0].is(1, 2, 3));
    EXPECT_TRUE((*list)[1].is(4, 15, 0xFFF));
    EXPECT_EQ((*list)[1].offset, 10u);

    // Three bytes are left over, too few for an 8-byte header, so the tiling fails instead of
    // ignoring the rest.
    EXPECT_EQ(outcome(ppt::records(two + "abc", free_work())).message, ppt::kTruncatedHeader);
    // The last argument overrides the length in the header: it claims 3 bytes where only 2 follow.
    EXPECT_EQ(outcome(ppt::records(ppt_record(1, 0, 0, "ab", 3), free_work())).message, ppt::kExceedsContainer);
    std::string many;
    // Records without a body still count, so the budget limits the number of records whatever
    // their size.
    for (int i = 0; i < 100000; ++i) many += ppt_record(1, 0, 0, "");
    EXPECT_EQ(ppt::records(many, free_work())->size(), 100000u);
    auto over = outcome(ppt::records(many + ppt_record(1, 0, 0, ""), free_work()));
    EXPECT_EQ(over.status, Status::ResourceLimit);
    EXPECT_EQ(over.message, ppt::kRecordLimitText);

    // The container takes 8 + 8 + 2 = 18 bytes and is the only top-level record; its child is not
    // listed.
    const ppt::Records nested = *ppt::records(ppt_container(1000, 0, ppt_record(1, 0, 0, "ab")), free_work());
    EXPECT_TRUE(ppt::top(nested, 0));
    // Offset 8 is the start of the child, 3 lies inside the header, 18 is the end of the buffer
    // and 100 is past it. None of them is the start of a top-level record.
    for (std::uint64_t offset : {8u, 3u, 18u, 100u})
        EXPECT_EQ(outcome(ppt::top(nested, offset)).message, ppt::kNotTopLevel) << offset;
    EXPECT_EQ(outcome(ppt::top({}, 0)).message, ppt::kNotTopLevel);

    control::ScanControl scan("stop");
    // The scan is cancelled before the call, so the record loop must look at its work control even
    // for a list of two.
    scan.cancel();
    EXPECT_EQ(outcome(ppt::records(two, testing::without_deadline(scan))).message,
              "Document work stopped: Cancelled");
}

// Edit chains written record by record: each test builds its stream and
// asks for the persist directory of the current edit.
TEST(PptDirectory, EditChains) {
    // Takes the offset of the stream's last edit unless a case gives another one. The result type
    // is spelled out in the first return because both returns of a lambda must deduce to the same
    // type.
    auto run = [](const PptStream& stream, std::optional<std::uint32_t> current = std::nullopt) {
        auto top = ppt::records(stream.bytes, free_work());
        if (!top) return xlsx::Result<ppt::Directory>(err(top.error()));
        return ppt::directory(current ? *current : stream.last_edit, *top, free_work());
    };
    {
        // Two edits naming id 5 keep the newer offset; the older edit's
        // larger seed is bounded by the current edit's.
        PptStream s;
        const auto old5 = s.append(ppt_record(1, 0, 0, "old"));
        const auto old6 = s.append(ppt_record(1, 0, 0, "six"));
        // The map goes from persist id to offset, and the second argument is the seed that bounds
        // the ids.
        s.edit({{5, old5}, {6, old6}}, 9);
        const auto new5 = s.append(ppt_record(1, 0, 0, "new"));
        s.edit({{5, new5}}, 6);
        auto directory = run(s);
        ASSERT_TRUE(directory) << directory.error();
        // Id 5 comes from the newer edit and id 6 from the older one, which is still visible
        // because nothing replaced it.
        EXPECT_EQ(*directory, (ppt::Directory{{5, new5}, {6, old6}}));
    }
    // The builder writes into a fresh stream and may leave it with any fault. Returning nullopt
    // selects the last edit that it recorded.
    struct Case {
        const char* name;
        std::function<std::optional<std::uint32_t>(PptStream&)> build;  // current edit when not the last
        Status status;
        std::string_view message;
    };
    // Appends a small top-level record and returns its offset, a valid target for a persist entry.
    auto record = [](PptStream& s) { return s.append(ppt_record(1, 0, 0, "r")); };
    // A directory record as given (after a filler record) and an edit naming it.
    auto raw_edit = [](PptStream& s, std::string directory_record, std::uint32_t seed = 10) {
        // A directory written by hand needs a hand-written edit as well, since the stream's own
        // edit call writes both. Arguments are evaluated before this body runs, so records
        // appended by the caller come first.
        s.append(ppt_record(1, 0, 0, "pad"));
        const auto directory = s.append(directory_record);
        // The previous edit is read from last_edit before the assignment replaces it, which keeps
        // the chain linked.
        s.last_edit = s.append(testing::ppt_user_edit(s.last_edit, directory, seed));
        return std::optional<std::uint32_t>();
    };
    const Case cases[] = {
        {"current edit 0",
         [](PptStream& s) {
             // A record does start at offset 0, yet 0 as the current edit means that there is
             // none.
             s.append(ppt_record(1, 0, 0, ""));
             return 0u;
         },
         Status::Damaged, ppt::kEditMissing},
        {"current edit inside a record",
         [&](PptStream& s) {
             s.edit({{1, record(s)}}, 1);
             // Eight bytes on is the first byte of the edit's body, so the offset lies in the
             // right record but not at its start.
             return s.last_edit + 8;
         },
         Status::Damaged, ppt::kNotTopLevel},
        {"same id twice in one edit",
         [&](PptStream& s) {
             const auto r = record(s);
             // Both entries hold the same offset, so repeating an id within one directory is
             // refused even when the entries agree.
             return raw_edit(s, testing::ppt_persist_directory({{5, {r}}, {5, {r}}}));
         },
         Status::Damaged, ppt::kDuplicatePersist},
        {"id above the seed",
         [&](PptStream& s) {
             // Id 5 with a seed of 4 is one above the bound.
             s.edit({{5, record(s)}}, 4);
             return std::nullopt;
         },
         Status::Damaged, ppt::kDuplicatePersist},
        {"older edit above the current seed",
         [&](PptStream& s) {
             // Id 5 is within its own edit's seed of 9 but above the current edit's 4, and it is
             // the current seed that counts for the whole chain.
             s.edit({{5, record(s)}}, 9);
             s.edit({{1, record(s)}}, 4);
             return std::nullopt;
         },
         Status::Damaged, ppt::kDuplicatePersist},
        {"offset in an older edit's range",
         [&](PptStream& s) {
             // An edit may only name records written after the previous edit. The early record was
             // fine for the first edit and is out of range for the second.
             const auto early = record(s);
             s.edit({{1, early}}, 9);
             s.edit({{2, early}}, 9);
             return std::nullopt;
         },
         Status::Damaged, ppt::kPersistOutside},
        {"offset at the edit itself",
         [&](PptStream& s) {
             record(s);
             // The size is taken before the append. The directory has 8 bytes of header, 4 for the
             // entry and 4 for its offset, so adding 16 gives the place where the edit is about to
             // start.
             const auto d = s.append(testing::ppt_persist_directory({{1, {s.size() + 16}}}));
             s.last_edit = s.append(testing::ppt_user_edit(0, d, 1));
             return std::nullopt;
         },
         Status::Damaged, ppt::kPersistOutside},
        {"offset at an older edit's directory",
         [&](PptStream& s) {
             const auto early = record(s);
             // An edit call writes its directory first, so the current size is the offset that the
             // directory will get.
             const auto older = s.size();
             s.edit({{1, early}}, 9);
             s.edit({{2, older}}, 9);
             return std::nullopt;
         },
         Status::Damaged, ppt::kPersistOutside},
        {"offset inside a record",
         [&](PptStream& s) {
             // The offset is inside the range that the edit may name but two bytes into a record
             // header, so the check for top-level starts must catch it.
             return raw_edit(s, testing::ppt_persist_directory({{1, {record(s) + 2}}}));
         },
         Status::Damaged, ppt::kNotTopLevel},
        {"first id 0",
         [&](PptStream& s) {
             return raw_edit(s, testing::ppt_persist_directory({{0, {record(s)}}}));
         },
         Status::Damaged, ppt::kPersistRange},
        {"count 0",
         [&](PptStream& s) {
             return raw_edit(s, testing::ppt_persist_directory({{1, {}}}));
         },
         Status::Damaged, ppt::kPersistRange},
        {"range past 0xFFFFF",
         [&](PptStream& s) {
             // One entry at 0xFFFFF is already past the range. The seed is raised to the same
             // value so that the seed check cannot be what refuses it.
             return raw_edit(s, testing::ppt_persist_directory({{0xFFFFF, {record(s)}}}), 0xFFFFF);
         },
         Status::Damaged, ppt::kPersistRange},
        {"entry short of its offsets",
         [&](PptStream& s) {
             const auto r = record(s);
             std::string body;
             // An entry starts with one word that holds the count in the upper 12 bits and the
             // first id in the lower 20, here two offsets from id 1. Only one offset follows.
             testing::append_le(body, (2u << 20) | 1u, 4);
             testing::append_le(body, r, 4);
             return raw_edit(s, ppt_record(6002, 0, 0, body));
         },
         Status::Damaged, ppt::kTruncatedField},
        {"entry header cut", [&](PptStream& s) { return raw_edit(s, ppt_record(6002, 0, 0, "ab")); }, Status::Damaged,
         ppt::kTruncatedField},
        {"empty directory", [&](PptStream& s) { return raw_edit(s, ppt_record(6002, 0, 0, "")); }, Status::Damaged,
         ppt::kEmptyDirectory},
        {"directory of another type", [&](PptStream& s) { return raw_edit(s, ppt_record(6003, 0, 0, "abcd")); },
         Status::Damaged, ppt::kIdentity},
        {"edit of 32 bytes",
         [&](PptStream& s) {
             const auto r = record(s);
             const auto d = s.append(testing::ppt_persist_directory({{1, {r}}}));
             // The fourth argument is the document reference and the fifth the body size. Four
             // bytes more than the usual 28 mark an encryption session, so this is Unsupported and
             // not Damaged.
             s.last_edit = s.append(testing::ppt_user_edit(0, d, 1, 1, 32));
             return std::nullopt;
         },
         Status::Unsupported, ppt::kEncryptionSession},
        {"edit of 27 bytes",
         [&](PptStream& s) {
             const auto d = s.append(testing::ppt_persist_directory({{1, {record(s)}}}));
             // One byte less than the usual 28 is no known form of edit and counts as damage.
             s.last_edit = s.append(testing::ppt_user_edit(0, d, 1, 1, 27));
             return std::nullopt;
         },
         Status::Damaged, ppt::kInvalidEdit},
        {"edit major version 4",
         [&](PptStream& s) {
             const auto d = s.append(testing::ppt_persist_directory({{1, {record(s)}}}));
             s.last_edit = s.append(testing::ppt_user_edit(0, d, 1, 1, 28, 4));
             return std::nullopt;
         },
         Status::Damaged, ppt::kInvalidEdit},
        {"edit of another type",
         [&](PptStream& s) {
             record(s);
             // The record's own offset is returned as the current edit, so the identity check
             // meets a real top-level record of the wrong type.
             return s.append(ppt_record(4084, 0, 0, ""));
         },
         Status::Damaged, ppt::kIdentity},
        {"document reference 2",
         [&](PptStream& s) {
             const auto d = s.append(testing::ppt_persist_directory({{1, {record(s)}}}));
             s.last_edit = s.append(testing::ppt_user_edit(0, d, 1, 2));
             return std::nullopt;
         },
         Status::Damaged, ppt::kEditReferences},
        {"directory after the edit",
         [&](PptStream& s) {
             record(s);
             // The edit takes 8 + 28 = 36 bytes, so the reference points exactly at the directory
             // appended next. The target is real, but a directory must come before its edit.
             s.last_edit = s.append(testing::ppt_user_edit(0, s.size() + 36, 1));
             s.append(testing::ppt_persist_directory({{1, {0}}}));
             return std::nullopt;
         },
         Status::Damaged, ppt::kEditReferences},
        {"last edit not below",
         [&](PptStream& s) {
             const auto d = s.append(testing::ppt_persist_directory({{1, {record(s)}}}));
             // Each previous edit must lie below the edit that names it. Following only descending
             // offsets also keeps the walk from going round in circles.
             s.last_edit = s.append(testing::ppt_user_edit(s.size() + 100, d, 1));
             return std::nullopt;
         },
         Status::Damaged, ppt::kEditReferences},
    };
    for (const Case& c : cases) {
        PptStream s;
        // The builder has to run before the directory is read, because it fills the stream and
        // sets its last edit.
        auto current = c.build(s);
        auto got = outcome(run(s, current));
        EXPECT_EQ(got.status, c.status) << c.name;
        EXPECT_EQ(got.message, c.message) << c.name;
    }
}

// For an OLE frame saved without its embedded part LibreOffice names the
// edit's own persist directory as the object's offset: no object. Whatever
// else resolves to the directory is refused by its record identity.
TEST(PptDirectory, PersistEntryNamingItsOwnDirectory) {
    // ExObjList: its atom, then an ExEmbed whose ExOleObjAtom names persist id 5.
    std::string ole;
    // Six four-byte fields make up the 24-byte atom; the fifth is the persist id.
    for (std::uint32_t v : {1u, 0u, 1u, 0u, 5u, 0u}) testing::append_le(ole, v, 4);
    const std::string objects =
        ppt_container(1033, 0, ppt_record(1034, 0, 0, std::string("\x01\0\0\0", 4)) +
                                   ppt_container(4044, 0, ppt_record(4045, 0, 0, std::string(8, '\0')) +
                                                              ppt_record(4035, 1, 0, ole)));
    // id 5 (or `id`) names the directory.
    auto build = [&](std::uint32_t id) {
        PptStream s;
        std::map<std::uint32_t, std::uint32_t> persist;
        persist[2] = s.append(main_master());
        persist[3] = s.append(slide());
        persist[1] = s.append(
            ppt_container(1000, 0, document_body(masters_list() + slides_list(ppt_slide_persist(3, 256)) + objects)));
        // The edit call below writes its directory at the current end of the stream, so this entry
        // points to the directory that contains it. For ids 1 to 3 it replaces the entry of the
        // document, master or slide.
        persist[id] = s.size();
        s.edit(persist, 5);
        CurrentUser user;
        user.current_edit = s.last_edit;
        // Returns the stream for the test of the directory layer and the finished file for the
        // test of the whole reader.
        return std::pair{s, testing::ppt_file(s.bytes, testing::ppt_current_user(user))};
    };
    auto [stream, file] = build(5);
    auto top = ppt::records(stream.bytes, free_work());
    ASSERT_TRUE(top);
    auto directory = ppt::directory(stream.last_edit, *top, free_work());
    ASSERT_TRUE(directory) << directory.error();
    // The edit keeps the offset of its directory 12 bytes into its body, behind the 8-byte header.
    // Equality shows that the entry was kept as written.
    EXPECT_EQ(directory->at(5), testing::load_le32(stream.bytes, stream.last_edit + 8 + 12));
    auto tally = count_file(file);
    ASSERT_TRUE(tally) << tally.error();
    // The object list is not needed for counting, so its odd reference leaves the tally alone.
    EXPECT_EQ(*tally, (SlideTally{1, 0}));
    // Id 1 is the document, 2 the master and 3 the slide. Each is looked up by the document layer,
    // which finds a directory record there and refuses its type.
    for (auto [id, message] : {std::pair{1u, ppt::kIdentity}, {2u, ppt::kMasterRole}, {3u, ppt::kIdentity}}) {
        auto refused = outcome(count_file(build(id).second));
        EXPECT_EQ(refused.status, Status::Damaged) << id;
        EXPECT_EQ(refused.message, message) << id;
    }
}

// A document stream that PowerPoint saved twice: one complete generation,
// zeros up to offset 4,096, then a second generation with the current edit
// chain. The zeros between generations are padding; a gap of any other
// shape still fails the tiling.
TEST(PptRecords, ZeroPaddingBetweenSaveGenerations) {
    // A generation: master, slide, document and their edit.
    auto generation = [](PptStream& s, bool chained) {
        // A last edit of 0 makes the next edit the start of a new chain. When chained, the new
        // edit links back to the one of the first generation.
        if (!chained) s.last_edit = 0;
        std::map<std::uint32_t, std::uint32_t> persist;
        persist[2] = s.append(main_master());
        persist[3] = s.append(slide());
        // The ids 2 and 3 in the lists refer to the master and slide written just above, and the
        // seed of 3 is the highest id used.
        persist[1] = s.append(
            ppt_container(1000, 0, document_body(masters_list() + slides_list(ppt_slide_persist(3, 256)))));
        s.edit(persist, 3);
    };
    PptStream one;
    generation(one, false);
    const std::size_t first = one.bytes.size();
    // Eight zero bytes form a valid empty record, so a gap divisible by eight would pass the plain
    // tiling and the padding rule would not be tested.
    ASSERT_NE((4096 - first) % 8, 0u) << "the zeros must not tile as empty records";
    auto saved = [&](std::size_t gap_end, bool chained, char gap_byte = '\0') {
        PptStream s = one;
        // Growing the buffer fills the gap with zeros up to the given end. The gap byte then
        // overwrites one of them, which changes nothing for its default of zero.
        s.bytes.resize(gap_end, '\0');
        s.bytes[first + 20] = gap_byte;
        generation(s, chained);
        return s;
    };
    const PptStream probe = saved(4096, true);

    // The Current User record must name the edit of the second generation, since that is the one a
    // saved file points to.
    auto counted = [&](const PptStream& s) {
        CurrentUser user;
        user.current_edit = s.last_edit;
        return count_file(testing::ppt_file(s.bytes, testing::ppt_current_user(user)));
    };
    // The padding must be accepted whether or not the second chain reaches back into the first
    // generation.
    for (bool chained : {true, false}) {
        auto tally = counted(saved(4096, chained));
        ASSERT_TRUE(tally) << chained << ": " << tally.error();
        EXPECT_EQ(*tally, (SlideTally{1, 0}));
        auto top = ppt::stream_records(saved(4096, chained).bytes, free_work());
        ASSERT_TRUE(top);
        // The first generation has five top-level records: master, slide, document, directory and
        // edit, indexes 0 to 4. Index 5 is therefore the first record after the padding, and the
        // zeros leave no record of their own.
        EXPECT_EQ((*top)[5].offset, 4096u);  // the second generation follows the first edit
    }
    // The zeros run past offset 4096 and end at 8192, so the padding need not stop at the first
    // boundary it meets.
    EXPECT_TRUE(counted(saved(8192, true))) << "padding over two boundaries";
    // A run that ends 4 to 7 bytes past the boundary and does not tile as
    // empty records either; a non-zero byte in the gap.
    const std::size_t off = 4096 + ((4096 + 4 - first) % 8 == 0 ? 5 : 4);
    // The first stream has only zeros in its gap but resumes off a 4096-byte boundary; the second
    // resumes on one but has a letter among the zeros. Either fault is enough to lose the padding
    // rule.
    for (auto [name, s] : {std::pair<const char*, PptStream>{"ends off the boundary", saved(off, true)},
                           {"non-zero byte in the gap", saved(4096, true, 'x')}}) {
        auto refused = outcome(counted(s));
        EXPECT_EQ(refused.status, Status::Damaged) << name;
        EXPECT_EQ(refused.message, ppt::kExceedsContainer) << name;
    }
    // The plain record reader has no padding rule: it refuses the very bytes that the stream
    // reader accepts above.
    EXPECT_EQ(outcome(ppt::records(probe.bytes, free_work())).message, ppt::kExceedsContainer);
}

TEST(PptDirectory, BudgetsAreInclusive) {
    auto run = [](const PptStream& s) {
        // The record list is dereferenced without a check, so the builders below must produce
        // streams that tile.
        auto top = ppt::records(s.bytes, free_work());
        return ppt::directory(s.last_edit, *top, free_work());
    };
    auto chain = [](int edits) {
        PptStream s;
        // Each edit needs a record of its own, as an offset from before the previous edit would be
        // refused. The append is an argument and so runs before the edit is written.
        for (int i = 0; i < edits; ++i) s.edit({{1, s.append(ppt_record(1, 0, 0, ""))}}, 1);
        return s;
    };
    EXPECT_TRUE(run(chain(4096)));
    auto edits = outcome(run(chain(4097)));
    EXPECT_EQ(edits.status, Status::ResourceLimit);
    EXPECT_EQ(edits.message, ppt::kEditLimitText);

    auto objects = [](std::uint32_t count) {
        PptStream s;
        const auto r = s.append(ppt_record(1, 0, 0, ""));
        std::map<std::uint32_t, std::uint32_t> persist;
        // All ids share one record, which the directory layer allows, so the number of ids grows
        // while the stream keeps three records.
        for (std::uint32_t id = 1; id <= count; ++id) persist[id] = r;
        s.edit(persist, count);
        return s;
    };
    auto full = run(objects(8192));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->size(), 8192u);
    // One id more than the accepted 8192 is refused even though no further record is involved.
    EXPECT_EQ(outcome(run(objects(8193))).message, ppt::kPersistLimitText);

    // 100,000 references over several edits that rename the same ids.
    auto references = [](std::uint32_t total) {
        PptStream s;
        for (std::uint32_t done = 0; done < total;) {
            // A total of 100,000 gives 20 edits of 5000 ids, and 100,001 adds a 21st with one id.
            // With 5000 distinct ids and 21 edits the other two budgets stay far away, so only the
            // reference budget can be exceeded.
            const std::uint32_t n = std::min<std::uint32_t>(5000, total - done);
            // A new record for each edit keeps the offset inside the range that this edit may
            // name.
            const auto r = s.append(ppt_record(1, 0, 0, ""));
            std::map<std::uint32_t, std::uint32_t> persist;
            for (std::uint32_t id = 1; id <= n; ++id) persist[id] = r;
            s.edit(persist, 5000);
            done += n;
        }
        return s;
    };
    EXPECT_TRUE(run(references(100000)));
    auto refs = outcome(run(references(100001)));
    EXPECT_EQ(refs.status, Status::ResourceLimit);
    EXPECT_EQ(refs.message, ppt::kReferenceLimitText);
}

TEST(PptDocument, ListsMastersAndSlides) {
    const std::string masters = masters_list();
    // Joins the children into a list of live slides, so a case can put them in any order or start
    // with something other than a slide.
    auto live = [](std::initializer_list<std::string> children) {
        std::string out;
        for (const auto& c : children) out += c;
        return slides_list(out);
    };
    // Persist id 3 is the second part, and 256 is the lowest slide id accepted; the case with 255
    // is refused.
    const std::string one_slide = live({ppt_slide_persist(3, 256)});
    const std::string notes = ppt_container(4080, 2, "");
    // A title master uses the slide container type 1006, with layout 2 and a parent master. The
    // same layout in the list of live slides is refused.
    const std::string title_master = ppt_container(1006, 0, ppt_slide_atom(2, kPptMasterId));
    // Eight text headers are the most that may follow one slide. The accepted case uses this
    // string as it is and the refused case adds a ninth.
    const std::string eight_headers = [] {
        std::string out = ppt_slide_persist(3, 256);
        for (int i = 0; i < 8; ++i) out += testing::ppt_text_header();
        return out;
    }();
    // A slide and its placeholder's outline text as PowerPoint writes them:
    // the slide persist atom, a text header, the text's characters.
    auto outline = [&](const std::string& header) {
        // The length is given because the text contains zero bytes: four letters at two bytes each
        // make 8.
        const std::string text = std::string("B\0o\0d\0y\0", 8);
        return live({ppt_slide_persist(3, 256, 1), header, ppt_record(4000, 0, 0, text)});
    };
    // The parts become persist ids 2, 3 and so on, and the body becomes the children of the
    // document container. Most rows keep valid parts or a valid body and change only the other
    // side.
    struct Case {
        const char* name;
        std::vector<std::string> parts;
        std::string body;
        // Needed where one record must appear under two ids. With 9 mapped to index 0 the master
        // list names ids 2 and 9, two different ids but one record, and is refused; mapping 9 to
        // index 1 does the same for a slide.
        std::map<std::uint32_t, std::size_t> aliases;
        Status status;
        std::string_view message;
        // The total number of slides, then the hidden ones. It is compared only when the document
        // is accepted, so refused rows leave it empty.
        SlideTally tally;
    };
    // The usual pair: the master gets persist id 2 and the slide id 3, which is what the default
    // list of masters and the single-slide list name.
    const std::vector<std::string> deck = {main_master(), slide()};
    // Status separates two kinds of refusal: broken rules such as repeated ids count as Damaged,
    // while well-formed content that the reader does not handle, such as layout 12 or a slide
    // without its visibility atom, counts as Unsupported. Several rows also fix the order of
    // checks. For instance, a second end atom is reported as a record after the end, not as a
    // duplicate, and an overlong record there is damage before it is anything else.
    const Case cases[] = {
        // Accepted shapes.
        {"masters, slides, notes", deck, document_body(masters + one_slide + notes), {}, Status::Ok, "", {1, 0}},
        {"masters only", {main_master()}, document_body(masters), {}, Status::Ok, "", {0, 0}},
        {"slide id 256, eight text headers, outline atoms",
         deck,
         document_body(masters +
                       slides_list(eight_headers + ppt_record(4008, 0, 0, "text") + ppt_record(4000, 0, 0, "t"))),
         {},
         Status::Ok,
         "",
         {1, 0}},
        {"text header of instance 1", deck, document_body(masters + outline(testing::ppt_text_header(1, 1))), {},
         Status::Ok, "", {1, 0}},
        {"text header of instance 2", deck, document_body(masters + outline(testing::ppt_text_header(2, 4))), {},
         Status::Ok, "", {1, 0}},
        {"table styles after the end",
         deck,
         document_body(masters + one_slide) + ppt_record(1064, 15, 0, "styles"),
         {},
         Status::Ok,
         "",
         {1, 0}},
        {"a title master under the main master",
         {main_master(), slide(), title_master},
         document_body(masters_list(ppt_slide_persist(2, kPptMasterId) + ppt_slide_persist(4, kPptMasterId + 1)) +
                       one_slide),
         {},
         Status::Ok,
         "",
         {1, 0}},
        {"layouts 0 and 18",
         {main_master(), slide(0), slide(18)},
         document_body(masters + live({ppt_slide_persist(3, 256), ppt_slide_persist(4, 257)})),
         {},
         Status::Ok,
         "",
         {2, 0}},
        // The document container.
        {"document container of another type", deck, "", {}, Status::Damaged, ppt::kIdentity, {}},
        {"DocumentAtom not first",
         deck,
         masters + document_body(one_slide),
         {},
         Status::Damaged,
         ppt::kAtomNotFirst,
         {}},
        {"record after the end",
         deck,
         document_body(masters + one_slide) + notes,
         {},
         Status::Unsupported,
         ppt::kAfterEnd,
         {}},
        {"atom after the end",
         deck,
         document_body(masters + one_slide) + ppt_record(1038, 0, 0, "theme"),
         {},
         Status::Unsupported,
         ppt::kAfterEnd,
         {}},
        {"record after the end running past the document",
         deck,
         document_body(masters + one_slide) + ppt_record(1038, 0, 0, "theme", 6),
         {},
         Status::Damaged,
         ppt::kExceedsContainer,
         {}},
        {"two DocumentAtoms",
         deck,
         testing::ppt_document_atom() + document_body(masters),
         {},
         Status::Damaged,
         ppt::kDuplicateAtom,
         {}},
        {"DocumentAtom of 39 bytes",
         deck,
         ppt_record(1001, 1, 0, std::string(39, '\0')),
         {},
         Status::Damaged,
         ppt::kIdentity,
         {}},
        {"two EndDocumentAtoms",
         deck,
         document_body(masters) + testing::ppt_end_document_atom(),
         {},
         Status::Unsupported,
         ppt::kAfterEnd,
         {}},
        {"slide atom in the document",
         deck,
         document_body(masters + ppt_slide_atom(1, 0)),
         {},
         Status::Damaged,
         ppt::kDocumentRole,
         {}},
        {"table styles instance 1",
         deck,
         document_body(masters + ppt_record(1064, 0, 1, "")),
         {},
         Status::Damaged,
         ppt::kTableStylesInstance,
         {}},
        {"table styles version 1",
         deck,
         document_body(masters + ppt_record(1064, 1, 0, "")),
         {},
         Status::Unsupported,
         ppt::kTableStylesVersion,
         {}},
        {"two table styles",
         deck,
         document_body(masters + ppt_record(1064, 0, 0, "") + ppt_record(1064, 0, 0, "")),
         {},
         Status::Damaged,
         ppt::kDuplicateTableStyles,
         {}},
        {"slide list version 14",
         deck,
         document_body(ppt_record(4080, 14, 1, "")),
         {},
         Status::Unsupported,
         ppt::kListIdentity,
         {}},
        {"slide list instance 3",
         deck,
         document_body(ppt_container(4080, 3, "")),
         {},
         Status::Unsupported,
         ppt::kListIdentity,
         {}},
        {"masters after slides", deck, document_body(one_slide + masters), {}, Status::Damaged, ppt::kListOrder, {}},
        {"two masters lists", deck, document_body(masters + masters), {}, Status::Damaged, ppt::kListOrder, {}},
        {"no EndDocumentAtom", deck, testing::ppt_document_atom() + masters, {}, Status::Damaged, ppt::kIncomplete, {}},
        {"no masters list", deck, document_body(one_slide), {}, Status::Damaged, ppt::kMastersMissing, {}},
        // Masters.
        {"master list child of another type",
         deck,
         document_body(masters_list(ppt_slide_atom(1, 0))),
         {},
         Status::Damaged,
         ppt::kIdentity,
         {}},
        {"master persist missing",
         deck,
         document_body(masters_list(ppt_slide_persist(9, kPptMasterId))),
         {},
         Status::Damaged,
         ppt::kMasterPersist,
         {}},
        {"master id below 0x80000000",
         deck,
         document_body(masters_list(ppt_slide_persist(2, 0x7FFFFFFF))),
         {},
         Status::Damaged,
         ppt::kMasterIdentity,
         {}},
        {"master id twice",
         deck,
         document_body(masters_list(ppt_slide_persist(2, kPptMasterId) + ppt_slide_persist(3, kPptMasterId))),
         {},
         Status::Damaged,
         ppt::kMasterIdentity,
         {}},
        {"one master record twice",
         deck,
         document_body(masters_list(ppt_slide_persist(2, kPptMasterId) + ppt_slide_persist(9, kPptMasterId + 1))),
         {{9, 0}},
         Status::Damaged,
         ppt::kMasterIdentity,
         {}},
        {"master record of another type",
         {ppt_container(1010, 0, ppt_slide_atom(1, 0))},
         document_body(masters),
         {},
         Status::Damaged,
         ppt::kMasterRole,
         {}},
        {"master without children",
         {ppt_container(1016, 0, "")},
         document_body(masters),
         {},
         Status::Damaged,
         ppt::kMasterAtomMissing,
         {}},
        {"master SlideAtom not first",
         {ppt_container(1016, 0, ppt_slide_show_info(0) + ppt_slide_atom(1, 0))},
         document_body(masters),
         {},
         Status::Damaged,
         ppt::kMasterAtomNotFirst,
         {}},
        {"two master SlideAtoms",
         {ppt_container(1016, 0, ppt_slide_atom(1, 0) + ppt_slide_atom(1, 0))},
         document_body(masters),
         {},
         Status::Damaged,
         ppt::kDuplicateMasterAtom,
         {}},
        {"master SlideAtom of 23 bytes",
         {ppt_container(1016, 0, ppt_record(1007, 2, 0, std::string(23, '\0')))},
         document_body(masters),
         {},
         Status::Damaged,
         ppt::kIdentity,
         {}},
        {"main master with a parent",
         {ppt_container(1016, 0, ppt_slide_atom(1, kPptMasterId))},
         document_body(masters),
         {},
         Status::Damaged,
         ppt::kMasterAtomRole,
         {}},
        {"main master of layout 2",
         {ppt_container(1016, 0, ppt_slide_atom(2, 0))},
         document_body(masters),
         {},
         Status::Damaged,
         ppt::kMasterAtomRole,
         {}},
        {"title master without its parent",
         {ppt_container(1006, 0, ppt_slide_atom(2, kPptMasterId + 7))},
         document_body(masters),
         {},
         Status::Damaged,
         ppt::kMasterParent,
         {}},
        {"title masters naming each other",
         {ppt_container(1006, 0, ppt_slide_atom(2, kPptMasterId + 1)),
          ppt_container(1006, 0, ppt_slide_atom(2, kPptMasterId))},
         document_body(masters_list(ppt_slide_persist(2, kPptMasterId) + ppt_slide_persist(3, kPptMasterId + 1))),
         {},
         Status::Damaged,
         ppt::kCyclicMasters,
         {}},
        // The live-slide list.
        {"empty slide list", deck, document_body(masters + slides_list("")), {}, Status::Damaged, ppt::kEmptyList, {}},
        {"slide id 255",
         deck,
         document_body(masters + live({ppt_slide_persist(3, 255)})),
         {},
         Status::Damaged,
         ppt::kSlideIdentity,
         {}},
        {"slide id with the top bit",
         deck,
         document_body(masters + live({ppt_slide_persist(3, 0x80000001)})),
         {},
         Status::Damaged,
         ppt::kSlideIdentity,
         {}},
        {"nine placeholders",
         deck,
         document_body(masters + live({ppt_slide_persist(3, 256, 9)})),
         {},
         Status::Damaged,
         ppt::kSlideIdentity,
         {}},
        {"slide id twice",
         {main_master(), slide(), slide()},
         document_body(masters + live({ppt_slide_persist(3, 256), ppt_slide_persist(4, 256)})),
         {},
         Status::Damaged,
         ppt::kSlideIdentity,
         {}},
        {"persist reference twice",
         deck,
         document_body(masters + live({ppt_slide_persist(3, 256), ppt_slide_persist(3, 257)})),
         {},
         Status::Damaged,
         ppt::kSlideIdentity,
         {}},
        {"two references to one slide",
         deck,
         document_body(masters + live({ppt_slide_persist(3, 256), ppt_slide_persist(9, 257)})),
         {{9, 1}},
         Status::Damaged,
         ppt::kDuplicateTarget,
         {}},
        {"slide absent from the directory",
         deck,
         document_body(masters + live({ppt_slide_persist(8, 256)})),
         {},
         Status::Damaged,
         ppt::kSlidePersist,
         {}},
        {"slide target is the master",
         deck,
         document_body(masters + live({ppt_slide_persist(2, 256)})),
         {},
         Status::Damaged,
         ppt::kTargetIsMaster,
         {}},
        {"ninth text header",
         deck,
         document_body(masters + slides_list(eight_headers + testing::ppt_text_header())),
         {},
         Status::Damaged,
         ppt::kOutlineText,
         {}},
        {"text header first",
         deck,
         document_body(masters + live({testing::ppt_text_header()})),
         {},
         Status::Damaged,
         ppt::kOutlineText,
         {}},
        {"text header of version 1", deck, document_body(masters + outline(ppt_record(3999, 1, 1, std::string(4, '\1')))),
         {}, Status::Damaged, ppt::kIdentity, {}},
        {"text header of 5 bytes", deck, document_body(masters + outline(ppt_record(3999, 0, 1, std::string(5, '\1')))),
         {}, Status::Damaged, ppt::kIdentity, {}},
        {"text bytes first",
         deck,
         document_body(masters + live({ppt_record(4008, 0, 0, "t")})),
         {},
         Status::Unsupported,
         ppt::kUnknownChild,
         {}},
        {"unknown child after a slide",
         deck,
         document_body(masters + live({ppt_slide_persist(3, 256), ppt_record(4009, 0, 0, "")})),
         {},
         Status::Unsupported,
         ppt::kUnknownChild,
         {}},
        // The slides themselves.
        {"slide of another type",
         {main_master(), ppt_container(1016, 0, ppt_slide_atom(1, 0))},
         document_body(masters + one_slide),
         {},
         Status::Damaged,
         ppt::kIdentity,
         {}},
        {"slide without children",
         {main_master(), ppt_container(1006, 0, "")},
         document_body(masters + one_slide),
         {},
         Status::Damaged,
         ppt::kSlideAtomMissing,
         {}},
        {"slide atom not first",
         {main_master(), ppt_container(1006, 0, ppt_slide_show_info(0))},
         document_body(masters + one_slide),
         {},
         Status::Damaged,
         ppt::kSlideAtomNotFirst,
         {}},
        {"two slide atoms",
         {main_master(), slide(16, 0, ppt_slide_atom(16, kPptMasterId))},
         document_body(masters + one_slide),
         {},
         Status::Damaged,
         ppt::kDuplicateSlideAtom,
         {}},
        {"layout 2",
         {main_master(), slide(2)},
         document_body(masters + one_slide),
         {},
         Status::Damaged,
         ppt::kTitleMaster,
         {}},
        {"layout 12",
         {main_master(), slide(12)},
         document_body(masters + one_slide),
         {},
         Status::Unsupported,
         ppt::kLayout,
         {}},
        {"layout 19",
         {main_master(), slide(19)},
         document_body(masters + one_slide),
         {},
         Status::Unsupported,
         ppt::kLayout,
         {}},
        {"unknown master",
         {main_master(), slide(16, 0, "", kPptMasterId + 5)},
         document_body(masters + one_slide),
         {},
         Status::Damaged,
         ppt::kNoMaster,
         {}},
        {"two visibility atoms",
         {main_master(), slide(16, 0, ppt_slide_show_info(4))},
         document_body(masters + one_slide),
         {},
         Status::Damaged,
         ppt::kDuplicateVisibility,
         {}},
        {"short visibility atom",
         {main_master(), slide(16, std::nullopt, ppt_record(1017, 0, 0, "short"))},
         document_body(masters + one_slide),
         {},
         Status::Damaged,
         ppt::kIdentity,
         {}},
        {"persist atom inside a slide",
         {main_master(), slide(16, 0, ppt_slide_persist(3, 256))},
         document_body(masters + one_slide),
         {},
         Status::Damaged,
         ppt::kSlideRole,
         {}},
        {"no visibility atom",
         {main_master(), slide(16, std::nullopt)},
         document_body(masters + one_slide),
         {},
         Status::Unsupported,
         ppt::kVisibilityAbsent,
         {}},
    };
    for (const Case& c : cases) {
        // One row needs a wrong type on the container itself, which the body cannot express. It is
        // found by its name, so renaming that row means changing this line too.
        const std::uint16_t type = std::string_view(c.name) == "document container of another type" ? 1001 : 1000;
        auto result = document(c.parts, c.body, c.aliases, type);
        auto got = outcome(result);
        EXPECT_EQ(got.status, c.status) << c.name;
        EXPECT_EQ(got.message, c.message) << c.name;
        // The tally can be read only from a successful result; for the other rows the two
        // comparisons above are the whole check.
        if (result) {
            EXPECT_EQ(*result, c.tally) << c.name;
        }
    }
    // A directory without the document.
    EXPECT_EQ(outcome(ppt::document({}, {}, free_work())).message, ppt::kDocumentMissing);
}

TEST(PptDocument, SlideAndMasterLimits) {
    auto slides = [](std::size_t n) {
        PptDeck deck;
        // New entries are default slides, visible and valid, so only their number differs between
        // the two calls.
        deck.slides.resize(n);
        return count_file(deck.build());
    };
    auto full = slides(4096);
    ASSERT_TRUE(full) << full.error();
    // The limit counts slides as listed and is inclusive: 4096 are read, and one more is refused
    // as a resource limit, not as damage.
    EXPECT_EQ(full->slides, 4096u);
    auto over = outcome(slides(4097));
    EXPECT_EQ(over.status, Status::ResourceLimit);
    EXPECT_EQ(over.message, ppt::kSlideLimitText);

    auto masters = [](std::uint32_t n) {
        std::vector<std::string> parts;
        std::string list;
        for (std::uint32_t i = 0; i < n; ++i) {
            // Each master needs its own record and its own id, since a repeated one is refused as
            // an identity error before the limit could matter.
            parts.push_back(main_master());
            // The highest persist id reached is 2 + 4096 = 4098, below the seed of 10000 set by
            // the document helper, so the master limit is what the larger call runs into.
            list += ppt_slide_persist(2 + i, kPptMasterId + i);
        }
        // No slide list is added: a document with masters only is accepted, with a tally of zero.
        return document(parts, document_body(masters_list(list)));
    };
    EXPECT_TRUE(masters(4096));
    EXPECT_EQ(outcome(masters(4097)).message, ppt::kMasterLimitText);
}

}  // namespace
}  // namespace quillmere::presentation
