/*
 * Tests the reading of Keynote IWA data in three layers: walking protobuf fields, decoding a
 * part's Snappy chunks into one string, and splitting that string into object records. The layers
 * charge their counters to a Work, so budgets hold across calls that share one; the table tests
 * therefore build a fresh Work per case, while the budget tests reuse one or preset a counter.
 * Failures are compared as a whole Outcome, or by message alone. Limits such as the 2 MiB value
 * are tried both at the last accepted size and one step past it.
 */
#include "iwa.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "presentation_outcome.h"
#include "support/byte_order.h"
#include "support/iwa_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere::presentation::keynote::iwa {
namespace {

using scan::Status;
using testing::iwa_archive;
using testing::iwa_chunk;
using testing::iwa_chunks;
using testing::iwa_message_info;
using testing::Proto;
using testing::snappy_block;

using presentation::free_work;
using presentation::Outcome;
using presentation::outcome;
// Expected outcomes: Damaged, ResourceLimit and Unsupported (iwa::damaged and
// its siblings build errors, not outcomes).
using presentation::limited;
Outcome broken(std::string_view message) { return presentation::damaged(message); }
Outcome refused(std::string_view message) { return presentation::unsupported(message); }

// Every field of a message, walked to its end.
xlsx::Result<std::vector<Field>> fields(std::string_view bytes, Work& work) {
    // The copied fields still view the bytes passed in, so the caller's string must outlive the
    // result. The callback itself always succeeds; an error can come only from walk.
    std::vector<Field> out;
    QM_TRY_VOID(walk(bytes, 0, work, [&](const Field& f) -> xlsx::Result<void> {
        out.push_back(f);
        return {};
    }));
    return out;
}

TEST(IwaWire, FieldsAndTheirKinds) {
    Work work(free_work());
    const std::string message = Proto()
                                    .varint(1, 150)
                                    .bytes(2, "abc")
                                    .fixed32(3, 7)
                                    .fixed64(4, 9)
                                    .varint(536870911, 1)  // the largest field number
                                    .str();
    auto got = fields(message, work);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 5u);
    EXPECT_EQ(*(*got)[0].u32(), 150u);
    EXPECT_EQ(*(*got)[1].bytes(), "abc");
    EXPECT_TRUE((*got)[2].fixed32());
    EXPECT_EQ((*got)[3].kind, Field::Kind::Fixed64);
    EXPECT_EQ((*got)[3].value, 9u);
    // A tag is the field number shifted left by three bits plus the wire type, so 2^29 - 1 is the
    // largest number whose tag still fits 32 bits: 536870911 * 8 = 4294967288.
    EXPECT_EQ((*got)[4].number, 536870911u);
    EXPECT_EQ(work.fields_read, 5u);  // one tag each

    // Accessors on the wrong kind, and out-of-range values.
    const Field varint{1, Field::Kind::Varint, 2, {}};
    // One past the 32-bit range: u32() must refuse it rather than cut it down to 0, while uint()
    // returns it whole.
    const Field big{1, Field::Kind::Varint, std::uint64_t{1} << 32, {}};
    const Field bytes{1, Field::Kind::Bytes, 0, "x"};
    const Field fixed{1, Field::Kind::Fixed64, 0, {}};
    EXPECT_EQ(outcome(bytes.u32()).message, kIntegerMismatch);
    EXPECT_EQ(outcome(bytes.uint()).message, kIntegerMismatch);
    EXPECT_EQ(outcome(fixed.boolean()).message, kIntegerMismatch);
    EXPECT_EQ(outcome(varint.bytes()).message, kMessageMismatch);
    EXPECT_EQ(outcome(varint.fixed32()).message, kFixed32Mismatch);
    EXPECT_EQ(outcome(fixed.fixed32()).message, kFixed32Mismatch);
    EXPECT_EQ(outcome(big.u32()).message, kTooLarge);
    EXPECT_EQ(*big.uint(), std::uint64_t{1} << 32);
    // The field is a varint, but its value 2 is neither 0 nor 1, so this fails on the value and
    // not on the kind.
    EXPECT_EQ(outcome(varint.boolean()).message, kInvalidBoolean);
    EXPECT_EQ(*Field({1, Field::Kind::Varint, 1, {}}).boolean(), true);
}

TEST(IwaWire, MalformedMessages) {
    struct Case {
        const char* name;
        std::string bytes;
        // A default Outcome, written {} in the table, stands for success.
        Outcome expected;
    };
    // 2 MiB is the largest value the walk accepts; the last two cases sit on either side of that
    // edge.
    const std::string exact(2097152, 'x');
    // Writing tags by hand allows wire types that do not belong here: 3 and 4 are groups and 6 is
    // unassigned. A varint has at most ten bytes. Nine bytes of FF carry 63 bits, so the tenth may
    // add only one more: 02 there overflows 64 bits, and an eleventh byte is too long whatever it
    // holds. The literal "\x05" is kept apart from "abc" because a, b and c are hex digits and
    // would be read as part of the escape.
    const Case cases[] = {
        {"field zero", Proto().tag(0, 0).raw("\x01").str(), broken(kFieldZero)},
        {"start group", Proto().tag(1, 3).str(), broken(kWireType)},
        {"end group", Proto().tag(1, 4).str(), broken(kWireType)},
        {"wire type 6", Proto().tag(1, 6).str(), broken(kWireType)},
        {"tag of 2^32",
         testing::proto_varint(std::uint64_t{1} << 32) + "\x01",
         broken(kTooLarge)},
        {"truncated varint", Proto().tag(1, 0).raw("\x80").str(), broken(kTruncatedVarint)},
        {"eleven-byte varint",
         Proto().tag(1, 0).raw(std::string(10, '\xFF') + "\x01").str(),
         broken(kOverlongVarint)},
        {"varint overflowing 64 bits",
         Proto().tag(1, 0).raw(std::string(9, '\xFF') + "\x02").str(),
         broken(kOverlongVarint)},
        {"truncated fixed32", Proto().tag(1, 5).raw("abc").str(), broken(kTruncatedFixed)},
        {"truncated fixed64", Proto().tag(1, 1).raw("abcdefg").str(), broken(kTruncatedFixed)},
        {"length past the end",
         Proto()
             .tag(1, 2)
             .raw("\x05"
                  "abc")
             .str(),
         broken(kTruncatedPayload)},
        {"2 MiB value", Proto().bytes(1, exact).str(), {}},
        {"2 MiB and one byte", Proto().bytes(1, exact + "x").str(), limited(kPayloadSize)},
    };
    for (const Case& c : cases) {
        Work work(free_work());
        EXPECT_EQ(outcome(fields(c.bytes, work)), c.expected) << c.name;
    }
}

TEST(IwaWire, RepeatedFieldsAndSingleValues) {
    Work work(free_work());
    std::vector<std::string> bodies;  // the packed lists the fields view
    // Use each returned field before the next call to packed: growing the vector moves its
    // strings, and the bytes of a short string can move with it, leaving the earlier view
    // dangling.
    auto packed = [&](std::size_t n, std::uint64_t value = 7) {
        std::string body;
        for (std::size_t i = 0; i < n; ++i) body += testing::proto_varint(value);
        bodies.push_back(std::move(body));
        return Field{2, Field::Kind::Bytes, 0, bodies.back()};
    };
    std::vector<std::uint32_t> list;
    ASSERT_TRUE(u32s(packed(16), list, work, 1));
    EXPECT_EQ(list.size(), 16u);
    list.clear();
    // A list may hold 16 values. The list is cleared between calls because u32s adds to what is
    // already there.
    EXPECT_EQ(outcome(u32s(packed(17), list, work, 1)), limited(kListLimit));
    list.clear();
    EXPECT_EQ(outcome(u32s(packed(1, std::uint64_t{1} << 32), list, work, 1)).message, kTooLarge);
    list.clear();
    // A lone varint counts as a list of one, and an empty packed list adds nothing. The 5 from the
    // first call must survive the second, which shows that u32s does not reset its output.
    ASSERT_TRUE(u32s(Field{2, Field::Kind::Varint, 5, {}}, list, work, 1));
    ASSERT_TRUE(u32s(Field{2, Field::Kind::Bytes, 0, ""}, list, work, 1));
    EXPECT_EQ(list, std::vector<std::uint32_t>{5});
    EXPECT_EQ(outcome(u32s(Field{2, Field::Kind::Fixed32, 5, {}}, list, work, 1)).message, kPackedMismatch);
    EXPECT_EQ(outcome(reference_values(Field{2, Field::Kind::Fixed64, 5, {}}, work, 1)).message,
              kPackedReferenceMismatch);
    // Forty values of 2^40 pass, so reference lists are bound neither by the 16-value limit nor by
    // the 32-bit range that u32s applies.
    EXPECT_TRUE(reference_values(packed(40, std::uint64_t{1} << 40), work, 1));
    // The byte 80 has its continuation bit set with nothing after it, so the packed body is walked
    // and not just measured.
    EXPECT_EQ(outcome(reference_values(Field{2, Field::Kind::Bytes, 0, "\x80"}, work, 1)).message, kTruncatedVarint);
    // Packed lists are opened one level down, under the depth limit.
    EXPECT_TRUE(reference_values(packed(1), work, 32));
    EXPECT_EQ(outcome(reference_values(packed(1), work, 33)),
              limited(kDepthLimit));

    std::optional<std::uint64_t> slot;
    ASSERT_TRUE(set(slot, 4u, "archive identifier"));
    // The second call fails although it brings the same value: a repeated single field is refused,
    // not compared. The name given becomes part of the message.
    EXPECT_EQ(outcome(set(slot, 4u, "archive identifier")).message, "Duplicate Keynote archive identifier");
}

TEST(IwaWire, FieldBudgetAndStops) {
    const std::string two = Proto().varint(1, 1).varint(2, 2).str();
    {
        Work work(free_work());
        // Leaves room for exactly two more tags. The first walk brings the count to 1,000,000, and
        // the second is refused.
        work.fields_read = 999998;
        EXPECT_TRUE(fields(two, work));  // the 999,999th and 1,000,000th raw varints
        EXPECT_EQ(outcome(fields(two, work)), limited(kFieldLimit));
    }
    {
        Work work(free_work());
        // With the counter at its maximum, adding one before comparing would wrap to 0 and let the
        // read through; the limit error must still come out.
        work.fields_read = UINT64_MAX;
        EXPECT_EQ(outcome(fields(two, work)).message, kFieldLimit);
    }
    // A cancel during the walk stops at the next field read.
    for (auto status : {Status::Cancelled, Status::ResourceLimit, Status::Timeout}) {
        control::ScanControl scan("stop");
        // The Work is built before the stop is armed, so the stop can only show up during the
        // walk.
        Work work(testing::without_deadline(scan));
        std::string many;
        for (int i = 0; i < 100; ++i) many += Proto().varint(1, 1).str();
        testing::stop_after_checks(scan, 20, status);
        auto got = outcome(fields(many, work));
        EXPECT_EQ(got.status, status);
        // The stop keeps its own status and message. Even ResourceLimit reads as a stop here,
        // unlike the errors for a spent field budget.
        EXPECT_EQ(got.message, "Keynote processing stopped: " + std::string(scan::status_name(status)));
        // Of the 100 fields fewer than 20 are read, which holds only if the walk checks for a stop
        // as it goes and not at the end.
        EXPECT_LT(work.fields_read, 20u);
    }
}

TEST(IwaDecode, ChunkFraming) {
    // A block of exactly 131,072 bytes decoding to 65,535: single-byte
    // literals after the three-byte length header.
    std::string widest = testing::proto_varint(65535);
    // The tag of a short literal is its length less one, times four: 00 for one byte, 04 for two.
    // Passing the length 1 keeps the NUL byte, which a plain C string would drop. In total 3 +
    // 65533 * 2 + 3 = 131072 bytes.
    for (int i = 0; i < 65533; ++i) widest += std::string("\x00", 1) + "a";
    widest += std::string("\x04", 1) + "bc";
    ASSERT_EQ(widest.size(), 131072u);
    // Ten bytes declared, a three-byte literal holding two.
    const std::string corrupt = testing::proto_varint(10) + std::string("\x08", 1) + "ab";
    struct Case {
        const char* name;
        std::string part;
        Outcome expected;
    };
    // A chunk starts with a zero type byte and a three-byte little-endian length, so 01 00 02
    // means 1 + 2 * 65536 = 131073. That case is a bare header, which shows that the size limit is
    // checked before the absent payload is noticed. A trailing byte is taken for the start of
    // another header. Chunks that decode to nothing give the same error as an empty part.
    const Case cases[] = {
        {"empty part", "", broken(kEmptyComponent)},
        {"type 1", std::string("\x01\x01\x00\x00", 4) + "x", refused(kEnvelope)},
        {"3 bytes", std::string("\x00\x01\x00", 3), broken(kTruncatedChunkHeader)},
        {"chunk past the part", iwa_chunk("abc").substr(0, 6), broken(kTruncatedChunk)},
        {"131,072 compressed bytes", iwa_chunk(widest), {}},
        {"131,073 compressed bytes",
         std::string("\x00\x01\x00\x02", 4),
         limited(kCompressedChunkLimit)},
        {"65,536 decoded bytes", iwa_chunks(std::string(65536, 'z')), {}},
        {"65,537 decoded bytes",
         iwa_chunk(snappy_block(std::string(65537, 'z'))),
         limited(kDecodedChunkLimit)},
        {"chunks decoding to nothing",
         iwa_chunk(snappy_block("")) + iwa_chunk(snappy_block("")),
         broken(kEmptyComponent)},
        {"bad length header", iwa_chunk(std::string(6, '\xFF')), broken(kSnappyHeader)},
        {"bad block", iwa_chunk(corrupt), broken(kSnappyBlock)},
        {"trailing byte",
         iwa_chunks("abc") + std::string(1, '\0'),
         broken(kTruncatedChunkHeader)},
    };
    for (const Case& c : cases) {
        Work work(free_work());
        EXPECT_EQ(outcome(decode(c.part, work)), c.expected) << c.name;
    }

    Work work(free_work());
    std::string text;
    // The text comes to 228,890 bytes, more than one chunk may decode to, so it comes back whole
    // only if the chunks are joined in order.
    for (int i = 0; i < 20000; ++i) text += "slide " + std::to_string(i) + ";";
    auto decoded = decode(iwa_chunks(text, 1000), work);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, text);
    // The cache is charged with the decoded size, not the compressed one.
    EXPECT_EQ(work.decoded_cache_used, text.size());
}

TEST(IwaDecode, PartAndCacheBudgets) {
    const std::string chunk = iwa_chunks(std::string(65536, 'z'));
    std::string eight_mib;
    for (int i = 0; i < 128; ++i) eight_mib += chunk;
    {
        Work work(free_work());
        EXPECT_EQ(decode(eight_mib, work)->size(), 8388608u);
        // The Work already holds 8 MiB here, but 16 MiB and one byte is still well within the
        // file's 32 MiB, so it is the limit on a single part that refuses this.
        EXPECT_EQ(outcome(decode(eight_mib + iwa_chunks("z"), work)),
                  limited(kDecodedLimit));
    }
    {
        // Four parts of 8 MiB fill the file's cache; a fifth byte does not fit.
        Work work(free_work());
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(decode(eight_mib, work));
        EXPECT_EQ(work.decoded_cache_used, 33554432u);
        EXPECT_EQ(outcome(decode(iwa_chunks("z"), work)).message, kDecodedLimit);
    }
    {
        Work work(free_work());
        // Adding two bytes to this count would wrap to 0 and look like an empty cache, so the
        // overflow has an error of its own.
        work.decoded_cache_used = UINT64_MAX - 1;
        EXPECT_EQ(outcome(decode(iwa_chunks("zz"), work)).message, kDecodedCacheOverflow);
    }
    Work work(free_work());
    // One byte over 8 MiB. Zeros do not form a valid part, so getting the limit error shows that
    // the size is checked before the chunks are read.
    EXPECT_EQ(outcome(decode(std::string(8388609, '\0'), work)),
              limited(kCompressedPartLimit));
}

// A block that python3-snappy compressed decodes to its text.
TEST(IwaDecode, BlocksFromAnIndependentCompressor) {
    testing::TempDir dir;
    const auto out = dir.path() / "block";
    const std::string command =
        "/usr/bin/python3 -c \"import snappy,sys; "
        "sys.stdout.buffer.write(snappy.compress(b'Keynote slide text ' * 3000))\" > " +
        out.string();
    // Where python3-snappy is not installed the test fails; it is not skipped.
    ASSERT_EQ(std::system(command.c_str()), 0) << "python3-snappy is listed in scripts/packages.txt";
    std::string block;
    std::FILE* file = std::fopen(out.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) block.append(buffer, n);
    std::fclose(file);
    std::string expected;
    // 3000 * 19 = 57,000 bytes, which stays under the 65,536 that one chunk may decode to.
    for (int i = 0; i < 3000; ++i) expected += "Keynote slide text ";
    ASSERT_GT(block.size(), 0u);
    // Literals alone cannot shrink the text, so a block this small must contain back-references,
    // which the hand-made blocks in ChunkFraming do not have.
    ASSERT_LT(block.size(), expected.size() / 4);
    Work work(free_work());
    auto decoded = decode(iwa_chunk(block) + iwa_chunk(block), work);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, expected + expected);
}

TEST(IwaRecords, ObjectsOfADecodedPart) {
    Work work(free_work());
    // The third archive is put together by hand to give it an explicit merge flag of 0 and no
    // versions. Its message info declares two bytes, matching the payload "xy".
    const std::string decoded =
        iwa_archive(2, 11006, "meta", {1, 2, 0}) + iwa_archive(9, 5, "") +
        iwa_archive(Proto().varint(1, 4).message(2, iwa_message_info(7, 2, {})).varint(3, 0), "xy");
    auto objects = records(decoded, work);
    ASSERT_TRUE(objects) << objects.error();
    ASSERT_EQ(objects->size(), 3u);
    EXPECT_EQ((*objects)[0].versions, (std::vector<std::uint32_t>{1, 2, 0}));
    // A record holds offsets into the decoded string, not a copy of the payload, so that string
    // has to be kept for as long as payloads are read.
    EXPECT_EQ(decoded.substr((*objects)[0].start, (*objects)[0].end - (*objects)[0].start), "meta");
    EXPECT_EQ((*objects)[0].identifier, 2u);
    EXPECT_EQ((*objects)[0].message_type, 11006u);
    EXPECT_EQ((*objects)[1].start, (*objects)[1].end);
    EXPECT_TRUE((*objects)[2].versions.empty());
    EXPECT_EQ(decoded.substr((*objects)[2].start, 2), "xy");
    EXPECT_EQ(work.objects_read, 3u);
    // No bytes means no objects and is not an error here, whereas decode refuses an empty part.
    EXPECT_TRUE(records("", work)->empty());
}

TEST(IwaRecords, ArchiveHeaderRules) {
    // Builds a valid message info of type 5 and lets the case append to it, so whatever is
    // appended is the one thing under test. The length must match the payload handed to
    // iwa_archive, except where a cut payload is wanted.
    auto info = [](std::function<void(Proto&)> more, std::uint32_t length = 0) {
        Proto p = iwa_message_info(5, length);
        more(p);
        return p;
    };
    // An archive header holds the identifier in field 1, the message info in field 2 and the merge
    // flag in field 3. An identifier of 0 counts as missing. A merge flag of 1 is well formed but
    // unsupported, while 2 is not a boolean and so is damage.
    auto header_with = [](const Proto& message_info) { return Proto().varint(1, 7).message(2, message_info); };
    // Field infos sit in field 4 of the message info and need a path in field 1. Supplying it here
    // keeps the missing-path error out of the way, and makes a second path a duplicate even when
    // it is empty. The rule in field 3 accepts 1, refuses 2 and -1 as unsupported and treats 3 as
    // damage; a negative value travels as a 64-bit varint, hence UINT64_MAX. The rule in field 6
    // accepts 0, refuses 1 and 2, and treats 3 as damage.
    auto field_info = [&](std::function<void(Proto&)> more) {
        Proto field;
        field.message(1, Proto().packed(1, {3, 1}));
        more(field);
        return header_with(info([&](Proto& p) { p.message(4, field); }));
    };
    const auto none = [](Proto&) {};
    struct Case {
        const char* name;
        std::string decoded;
        Outcome expected;
    };
    const std::string two_mib(2097152, 'p');
    // In a message info, field 1 is the type, 2 the versions and 3 the payload length; a type of 0
    // counts as missing, but a length of 0 is valid. Fields 7, 9 and 11 are refused for being
    // there at all, so each is written with a different wire type. The byte C3 opens a two-byte
    // UTF-8 sequence that never ends.
    const Case cases[] = {
        {"merge flag 0", iwa_archive(header_with(info(none)).varint(3, 0), ""), {}},
        {"merge flag 1",
         iwa_archive(header_with(info(none)).varint(3, 1), ""),
         refused(kMerged)},
        {"merge flag 2",
         iwa_archive(header_with(info(none)).varint(3, 2), ""),
         broken(kInvalidBoolean)},
        {"two merge flags",
         iwa_archive(header_with(info(none)).varint(3, 0).varint(3, 0), ""),
         broken("Duplicate Keynote archive merge flag")},
        {"two message infos",
         iwa_archive(header_with(info(none)).message(2, info(none)), ""),
         refused(kMultipleMessages)},
        {"message info as a varint",
         iwa_archive(Proto().varint(1, 7).varint(2, 1), ""),
         broken(kMessageMismatch)},
        {"identifier as bytes",
         iwa_archive(Proto().bytes(1, "7").message(2, info(none)), ""),
         broken(kIntegerMismatch)},
        {"no identifier",
         iwa_archive(Proto().message(2, info(none)), ""),
         broken(kIdentifierMissing)},
        {"identifier 0",
         iwa_archive(Proto().varint(1, 0).message(2, info(none)), ""),
         broken(kIdentifierMissing)},
        {"no message info", iwa_archive(Proto().varint(1, 7), ""), broken(kInfoMissing)},
        {"two identifiers",
         iwa_archive(header_with(info(none)).varint(1, 7), ""),
         broken("Duplicate Keynote archive identifier")},
        {"field 9 as a varint",
         iwa_archive(header_with(info([](Proto& p) { p.varint(9, 0); })), ""),
         refused(kBaseDiff)},
        {"field 7 as a message",
         iwa_archive(header_with(info([](Proto& p) { p.bytes(7, ""); })), ""),
         refused(kBaseDiff)},
        {"field 11 as fixed32",
         iwa_archive(header_with(info([](Proto& p) { p.fixed32(11, 0); })), ""),
         refused(kBaseDiff)},
        {"reference lists",
         iwa_archive(header_with(info([](Proto& p) {
                         // One list is packed and the other is a lone varint; both forms are
                         // accepted.
                         p.packed(5, {1, 2}).varint(6, 3);
                     })),
                     ""),
         {}},
        {"no message type",
         iwa_archive(header_with(Proto().varint(3, 0)), ""),
         broken(kTypeMissing)},
        {"message type 0",
         iwa_archive(header_with(Proto().varint(1, 0).varint(3, 0)), ""),
         broken(kTypeMissing)},
        {"no message length",
         iwa_archive(header_with(Proto().varint(1, 5)), ""),
         broken(kLengthMissing)},
        {"payload of 2 MiB", iwa_archive(header_with(info(none, 2097152)), two_mib), {}},
        {"payload of 2 MiB and one byte",
         iwa_archive(header_with(info(none, 2097153)), two_mib + "p"),
         limited(kPayloadLimit)},
        {"payload cut short",
         iwa_archive(header_with(info(none, 5)), "abc"),
         broken(kTruncatedPayload)},
        {"header of 64 KiB and one byte",
         testing::proto_varint(65537) + std::string(65537, '\0'),
         limited(kPayloadSize)},
        {"field rules 1 and 0",
         iwa_archive(field_info([](Proto& f) { f.varint(3, 1).varint(6, 0).varint(2, 3); }), ""),
         {}},
        {"unknown field rule 2",
         iwa_archive(field_info([](Proto& f) { f.varint(3, 2); }), ""),
         refused(kRequiredSemantics)},
        {"unknown field rule -1",
         iwa_archive(field_info([](Proto& f) { f.varint(3, UINT64_MAX); }), ""),
         refused(kRequiredSemantics)},
        {"unknown field rule 3",
         iwa_archive(field_info([](Proto& f) { f.varint(3, 3); }), ""),
         broken(kUnknownRule)},
        {"known field rule 1",
         iwa_archive(field_info([](Proto& f) { f.varint(6, 1); }), ""),
         refused(kNewerSemantics)},
        {"known field rule 2",
         iwa_archive(field_info([](Proto& f) { f.varint(6, 2); }), ""),
         refused(kNewerSemantics)},
        {"known field rule 3",
         iwa_archive(field_info([](Proto& f) { f.varint(6, 3); }), ""),
         broken(kKnownRule)},
        {"field type 4",
         iwa_archive(field_info([](Proto& f) { f.varint(2, 4); }), ""),
         broken(kFieldMetadata)},
        {"no field path",
         iwa_archive(header_with(info([](Proto& p) { p.message(4, Proto().varint(2, 1)); })), ""),
         broken(kFieldMetadata)},
        {"two field paths",
         iwa_archive(field_info([](Proto& f) { f.message(1, Proto()); }), ""),
         broken(kDuplicatePath)},
        {"field path as a varint",
         iwa_archive(field_info([](Proto& f) { f.varint(1, 1); }), ""),
         broken(kMessageMismatch)},
        {"field version",
         iwa_archive(field_info([](Proto& f) { f.varint(7, 1); }), ""),
         refused(kFieldVersion)},
        {"empty field version", iwa_archive(field_info([](Proto& f) { f.bytes(7, ""); }), ""), {}},
        {"field feature",
         iwa_archive(field_info([](Proto& f) { f.bytes(8, "shapes"); }), ""),
         refused(kFieldVersion)},
        {"field feature not UTF-8",
         iwa_archive(field_info([](Proto& f) { f.bytes(8, "\xC3"); }), ""),
         broken("incomplete utf-8 byte sequence from index 0")},
        {"field reference lists", iwa_archive(field_info([](Proto& f) { f.varint(4, 1).packed(5, {2}); }), ""), {}},
        {"field info as a varint",
         iwa_archive(header_with(info([](Proto& p) { p.varint(4, 1); })), ""),
         broken(kMessageMismatch)},
        {"seventeen versions",
         iwa_archive(header_with(Proto().varint(1, 5).packed(2, std::vector<std::uint64_t>(17, 1)).varint(3, 0)), ""),
         limited(kListLimit)},
    };
    for (const Case& c : cases) {
        Work work(free_work());
        EXPECT_EQ(outcome(records(c.decoded, work)), c.expected) << c.name;
    }
}

TEST(IwaRecords, ObjectBudgetCoversTheWholeFile) {
    std::string archives;
    // Identifiers start at 1 because 0 would be refused as missing.
    for (int i = 0; i < 65536; ++i) archives += iwa_archive(static_cast<std::uint64_t>(i + 1), 5, "", {});
    Work work(free_work());
    auto all = records(archives, work);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->size(), 65536u);
    // The first call used up all 65,536 objects, so one more is refused even in a separate call
    // with the same Work.
    EXPECT_EQ(outcome(records(iwa_archive(1, 5, "", {}), work)),
              limited(kObjectLimit));
    // With a fresh Work the same limit is met inside a single call, at the last of 65,537
    // archives.
    Work fresh(free_work());
    EXPECT_EQ(outcome(records(archives + iwa_archive(70000, 5, "", {}), fresh)).message, kObjectLimit);
}

}  // namespace
}  // namespace quillmere::presentation::keynote::iwa
