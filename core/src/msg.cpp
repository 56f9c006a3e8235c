/*
 * Turns one Outlook mail file into a page estimate by checking its compound structure, building a
 * short display text and paginating that text. The entry point validates the profile, runs the
 * reader and hands its result to the shared finishing step. The reader first loads the root
 * property table into a map, which settles whether strings are Unicode and which code page
 * applies; each later string lookup depends on those three values. Text then gathers in one
 * size-limited buffer, headers before body. The first failure ends the work and travels up as a
 * status with a message, so no partial count comes out.
 */
#include "msg.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/paths.h"
#include "text.h"

namespace quillmere::msg {
namespace {

using scan::Status;

// A property tag holds the property id in its high 16 bits and one of these types in its low 16
// bits: id 0x001A with type 0x001F gives 0x001A001F.
constexpr std::uint16_t kTypeString8 = 0x001E;
constexpr std::uint16_t kTypeUnicode = 0x001F;
constexpr std::uint16_t kTypeInteger = 0x0003;
constexpr std::uint16_t kTypeTime = 0x0040;

constexpr std::uint16_t kMessageClass = 0x001A;
constexpr std::uint16_t kBody = 0x1000;
constexpr std::uint32_t kCodepageTag = (0x3FFDu << 16) | kTypeInteger;
constexpr std::uint32_t kSupportMaskTag = (0x340Du << 16) | kTypeInteger;
constexpr std::uint32_t kSubmitTimeTag = (0x0039u << 16) | kTypeTime;
// Tested against the support mask's value; it has to agree with the type of the string properties
// found in the table.
constexpr std::uint32_t kUnicodeBit = 0x40000;

constexpr std::string_view kRootStream = "__properties_version1.0";
constexpr std::string_view kRecipientPrefix = "__recip_version1.0_#";
constexpr std::string_view kAttachmentPrefix = "__attach_version1.0_#";

// The label is what the display text shows, and the id is combined with the message's string type
// at lookup.
struct HeaderProperty {
    std::string_view label;
    std::uint16_t id;
};
// Array order is output order. The submit time is not a string property, so it is written
// separately after these.
constexpr HeaderProperty kHeaders[] = {{"From", 0x0C1A}, {"To", 0x0E04}, {"Cc", 0x0E03}, {"Subject", 0x0037}};

constexpr std::string_view kLimitationLayout =
    "Ordinary MSG mail uses root plain-text body and selected display headers in fixed Courier cells. Recipient "
    "addresses and other metadata are omitted. HTML, compressed RTF, attachments, nested messages and inline "
    "objects are not rendered; remote content is never fetched.";
// The figures are plain text repeating limits enforced elsewhere, such as kFileLimit and
// kCombinedLimit. Changing a constant does not change this sentence, so both have to be edited
// together.
constexpr std::string_view kLimitationBounds =
    "Strict compound validation; file 16 MiB, combined text 2 MiB, root properties/objects 4096, cumulative "
    "compound reads 64 MiB and IO checkpoints 2 million. Unicode or supported declared message code pages; "
    "unsupported text remains uncounted.";

// Assembling byte by byte works at any alignment and on any host byte order. The casts come before
// the shifts because a byte of 0x80 or more shifted by 24 would not fit a signed int. Bytes 1F 00
// 1A 00 give 0x001A001F. The caller guarantees four readable bytes.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

std::uint64_t le64(const std::uint8_t* p) { return le32(p) | (std::uint64_t(le32(p + 4)) << 32); }

// The returned error wrapper converts to whichever xlsx::Result the calling function returns, so
// functions with different value types share it. The message is copied, so a view of a temporary
// string is fine as an argument.
Err<xlsx::Error> fail(Status status, std::string_view message) {
    return err(xlsx::Error{status, std::string(message)});
}

// Converts the control error to this reader's error type, which lets callers pass a stop straight
// up with QM_TRY_VOID.
xlsx::Result<void> io_check(const control::WorkControl& work) {
    if (auto r = work.io_check(); !r.ok()) return err(xlsx::Error::from(r.error()));
    return {};
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves day zero to 0000-03-01. With years starting in March the leap day comes last, so month
    // lengths follow one formula. Day 0 becomes 719468, which is era 4, day 135080 of that era.
    z += 719468;
    // Division truncates toward zero, so negative days are shifted first to round down; this keeps
    // doe within 0..146096. An era is 400 years.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Removes the leap days before dividing by 365. For doe 135080 this is (135080 - 92 + 3 - 0) /
    // 365 = 369, so y becomes 369 + 1600 = 1969.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March (0) to February (11). Day-of-year 306 gives mp 10, hence day 1
    // of month 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so 1969 becomes 1970 in the
    // example.
    if (m <= 2) ++y;
}

}  // namespace

// Takes ownership of the descriptor. Each call builds a source with its own budgets, so files do
// not share them.
std::unique_ptr<Input> make_input(files::Fd file, const control::WorkControl& work) {
    return std::make_unique<Input>(std::move(file), work, kInputLabel, compound::kReadBudget, compound::kWorkBudget);
}

xlsx::Error unsupported() { return xlsx::Error{Status::Unsupported, std::string(kUnsupportedClass)}; }

xlsx::Result<void> append(std::string& text, std::string_view piece) {
    // The first test keeps the subtraction in the second from wrapping below zero, and no sum is
    // formed that could overflow. Reaching the limit exactly is allowed.
    if (piece.size() > kCombinedLimit || text.size() > kCombinedLimit - piece.size())
        return fail(Status::ResourceLimit, kCombinedText);
    text.append(piece);
    return {};
}

std::string submit_time(std::uint64_t filetime) {
    constexpr std::int64_t kDays1601To1970 = 134774;
    const std::uint64_t seconds = filetime / 10000000;
    const std::uint64_t nanos = (filetime % 10000000) * 100;
    // The subtraction is signed because dates before 1970 give negative days. 11644473600 seconds
    // is 134774 whole days, which yields day 0, 1970-01-01.
    const auto days = static_cast<std::int64_t>(seconds / 86400) - kDays1601To1970;
    const std::uint64_t in_day = seconds % 86400;
    std::int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    // The 64-bit range reaches past the year 9999; such years get a leading plus sign and their
    // full digits.
    std::string out = year > 9999 ? fmt::format("+{}", year) : fmt::format("{:04}", year);
    out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", month, day, in_day / 3600, in_day / 60 % 60, in_day % 60);
    // The fraction uses the shortest of three, six or nine digits that loses nothing, and is left
    // out when zero. A remainder of 5000000 units prints ".500", 1234560 prints ".123456" and
    // 1234567 prints ".123456700".
    if (nanos != 0) {
        if (nanos % 1000000 == 0) out += fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0) out += fmt::format(".{:06}", nanos / 1000);
        else out += fmt::format(".{:09}", nanos);
    }
    return out + "+00:00";
}

xlsx::Result<std::string> stream(cfb::File& file, std::string_view path, std::uint64_t max,
                                 const control::WorkControl& work) {
    QM_TRY_VOID(io_check(work));
    auto index = file.find(path);
    if (!index) return fail(Status::Damaged, kStreamMissing);
    const cfb::Entry& entry = file.entries()[*index];
    if (entry.type != cfb::EntryType::Stream) return fail(Status::Damaged, kNotStream);
    // Has to come before the buffer is allocated, since the buffer's size is taken from the
    // declared size in the file.
    if (entry.size > max) return fail(Status::ResourceLimit, kPropertySize);
    auto reader = file.open_stream(*index);
    if (!reader) return err(xlsx::Error::from(reader.error()));
    // Room for one byte more than declared, so that a longer stream shows.
    std::string bytes(static_cast<std::size_t>(entry.size) + 1, '\0');
    std::size_t filled = 0;
    // A read may deliver less than asked, so the loop goes on until the buffer is full or a read
    // returns zero. A 10-byte stream gets an 11-byte buffer: 9 bytes filled means too short, 11
    // too long, and both fail the comparison below.
    while (filled < bytes.size()) {
        auto got = reader->read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes.data()) + filled,
                                                        bytes.size() - filled));
        if (!got) return err(xlsx::Error::from(got.error()));
        if (*got == 0) break;
        filled += *got;
    }
    bytes.resize(filled);
    if (bytes.size() != entry.size) return fail(Status::Damaged, kStreamLength);
    QM_TRY_VOID(io_check(work));
    return bytes;
}

xlsx::Result<std::optional<std::string>> string(cfb::File& file, const PropertyMap& map, std::uint16_t id,
                                                bool unicode, std::optional<std::uint32_t> codepage,
                                                const control::WorkControl& work) {
    // The tag also names the stream: id 0x0037 in a Unicode message is read from
    // "__substg1.0_0037001F". A property stored under the other string type would not be found.
    const std::uint32_t tag = (std::uint32_t{id} << 16) | (unicode ? kTypeUnicode : kTypeString8);
    auto found = map.find(tag);
    if (found == map.end()) return std::optional<std::string>();
    QM_TRY(std::string bytes, stream(file, fmt::format("__substg1.0_{:08X}", tag), kStringStreamLimit, work));
    // For string properties the first four bytes of the value field are a size; the text itself
    // lives in its own stream.
    const std::uint64_t declared = le32(found->second.data());
    const std::size_t width = unicode ? 2 : 1;
    // One NUL code unit at the end of the stream is its terminator and is
    // dropped from the text. The size field counts the stream and a
    // terminator; a stream that ends in exactly one NUL code unit may instead
    // give its own length (the stored terminator counted once). Every other
    // size is refused, and any other NUL below as a control character.
    const auto nul_at = [&](std::size_t end) {
        // True when the code unit ending at `end` is all zero; npos, returned when only NULs
        // follow, also satisfies the comparison. `end` must be at least `width` or the subtraction
        // wraps, which the tests before both calls ensure.
        return bytes.find_first_not_of('\0', end - width) >= end;
    };
    const bool terminated = bytes.size() >= width && bytes.size() % width == 0 && nul_at(bytes.size());
    // Tells a single trailing NUL unit from several. Unicode "Hi" stored in 6 bytes with its
    // terminator may declare 8 or 6; with two terminators, 8 bytes, only 10 is accepted.
    const bool one_terminator = terminated && (bytes.size() == width || !nul_at(bytes.size() - width));
    if (bytes.empty() || (terminated && bytes.size() == width)) {
        // An empty string: no bytes, or the terminator alone, with the size
        // of the terminator (or, for the terminator alone, of the stream and
        // the terminator).
        if (declared == width || (!bytes.empty() && declared == bytes.size() + width)) {
            return std::optional<std::string>(std::string());
        }
        return fail(Status::Damaged, kStringLength);
    }
    if (declared != bytes.size() + width && !(one_terminator && declared == bytes.size()))
        return fail(Status::Damaged, kStringLength);
    if (terminated) bytes.resize(bytes.size() - width);
    std::string text;
    if (unicode) {
        // An odd length gets this far when the declared size matches it, for example 5 bytes
        // declared as 7.
        if (bytes.size() % 2 != 0) return fail(Status::Damaged, kTruncatedUtf16);
        auto decoded = encoding::utf16_to_utf8(bytes, encoding::Endian::Little);
        if (!decoded) return err(xlsx::damaged(decoded.error().text()));
        text = std::move(decoded).value();
    } else if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        text = std::move(bytes);
    } else {
        if (!codepage || !((*codepage >= 1250 && *codepage <= 1258) || *codepage == 65001))
            return fail(Status::Unsupported, kNeedsCodepage);
        const encoding::Encoding& e =
            encoding::by_name(*codepage == 65001 ? std::string("UTF-8") : fmt::format("windows-{}", *codepage));
        auto decoded = encoding::decode(e, bytes);
        if (!decoded) return fail(Status::Damaged, kBadEncoding);
        text = std::move(decoded).value();
    }
    if (encoding::has_forbidden_control(text, encoding::Controls::TabLineEndsFormFeed))
        return fail(Status::Unsupported, kControls);
    // Checked again after decoding because UTF-8 can be longer than its source: a two-byte UTF-16
    // unit may become three bytes, so a stream within its own limit can exceed this one.
    if (text.size() > kDecodedLimit) return fail(Status::ResourceLimit, kDecodedText);
    return std::optional<std::string>(std::move(text));
}

xlsx::Result<Reading> read(const std::filesystem::path& path, const control::WorkControl& work,
                           const pages::TextProfile& profile) {
    QM_TRY_VOID(io_check(work));
    auto opened = files::open_regular(path);
    if (!opened) return fail(Status::Inaccessible, opened.error().text());
    // Refuses on the opened file's size before the compound reader sees it. The descriptor is
    // moved away just below, so `opened` must not supply it again.
    if (static_cast<std::uint64_t>(opened->st.st_size) > kFileLimit) return fail(Status::ResourceLimit, kFileSize);
    auto compound_file = cfb::File::open_checked(make_input(std::move(opened->fd), work), cfb::Mode::Strict);
    if (!compound_file) return err(xlsx::Error::from(compound_file.error()));
    cfb::File& file = *compound_file;

    QM_TRY(std::string root, stream(file, kRootStream, kRootStreamLimit, work));
    // The table is a 32-byte header followed by 16-byte entries. This test makes every
    // fixed-offset read below stay in bounds; kRootStreamLimit, 32 + 4096 * 16, caps the entries
    // at 4096.
    if (root.size() < 32 || root.size() % 16 != 0) return fail(Status::Damaged, kBadRootTable);
    if (root.size() == 32) return fail(Status::Unsupported, kNoStrings);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(root.data());
    const std::uint32_t header_recipients = le32(bytes + 16);
    const std::uint32_t header_attachments = le32(bytes + 20);
    PropertyMap map;
    std::optional<bool> unicode;
    for (std::size_t at = 32; at < root.size(); at += 16) {
        QM_TRY_VOID(io_check(work));
        const std::uint32_t tag = le32(bytes + at);
        std::array<std::uint8_t, 8> value;
        // The tag fills bytes 0 to 3 of an entry and the value bytes 8 to 15; bytes 4 to 7 are not
        // examined.
        std::copy(bytes + at + 8, bytes + at + 16, value.begin());
        if (!map.emplace(tag, value).second) return fail(Status::Damaged, kDuplicateProperty);
        const std::uint16_t type = tag & 0xFFFF;
        if (type == kTypeString8 || type == kTypeUnicode) {
            const bool is_unicode = type == kTypeUnicode;
            // All root strings must share one type, because a single flag later selects the tag,
            // terminator width and decoder for every lookup.
            if (unicode && *unicode != is_unicode) return fail(Status::Damaged, kMixedStrings);
            unicode = is_unicode;
        }
    }
    if (!unicode) return fail(Status::Unsupported, kNoStrings);
    std::optional<std::uint32_t> codepage;
    if (auto cp = map.find(kCodepageTag); cp != map.end()) codepage = le32(cp->second.data());
    // A mask that is present must agree with the string type in both directions. A missing mask is
    // accepted only for non-Unicode messages.
    if (auto mask = map.find(kSupportMaskTag); mask != map.end()) {
        if (((le32(mask->second.data()) & kUnicodeBit) != 0) != *unicode) return fail(Status::Damaged, kUnicodeFlag);
    } else if (*unicode) {
        return fail(Status::Damaged, kUnicodeFlag);
    }

    QM_TRY(std::optional<std::string> message_class, string(file, map, kMessageClass, *unicode, codepage, work));
    if (!message_class) return fail(Status::Damaged, kClassMissing);
    // The whole class has to match, ignoring case, so a longer class such as "IPM.Note.SMIME" is
    // refused. Testing it before the object counts and body means other item kinds get this answer
    // first.
    if (message_class->size() != 8 || !paths::equals_ignore_ascii_case(*message_class, "IPM.Note"))
        return err(unsupported());

    std::uint64_t children = 0;
    std::uint32_t recipients = 0, attachments = 0;
    for (std::size_t child : file.root().children) {
        QM_TRY_VOID(io_check(work));
        // Counts every child of the root, whatever its name, so the 4097th stops the loop.
        if (++children > kRootObjectLimit) return fail(Status::ResourceLimit, kRootObjects);
        const cfb::Entry& entry = file.entries()[child];
        const bool storage = entry.type == cfb::EntryType::Storage || entry.type == cfb::EntryType::Root;
        if (entry.name.starts_with(kAttachmentPrefix)) {
            if (!storage) return fail(Status::Damaged, kAttachmentNotStorage);
            ++attachments;
        } else if (entry.name.starts_with(kRecipientPrefix)) {
            if (!storage) return fail(Status::Damaged, kRecipientNotStorage);
            ++recipients;
        }
    }
    // The table header states how many recipients and attachments there are; a difference from the
    // storages found means the file is inconsistent.
    if (recipients != header_recipients || attachments != header_attachments)
        return fail(Status::Damaged, kCountMismatch);

    std::string display;
    std::uint64_t header_lines = 0;
    for (const HeaderProperty& h : kHeaders) {
        QM_TRY(std::optional<std::string> value, string(file, map, h.id, *unicode, codepage, work));
        // A missing header is skipped without an error, while one that is present but unreadable
        // fails the whole message. An empty value still produces a line and is counted.
        if (!value) continue;
        QM_TRY_VOID(append(display, fmt::format("{}: {}\n", h.label, text::join_trimmed_lines(*value))));
        ++header_lines;
    }
    if (auto time = map.find(kSubmitTimeTag); time != map.end()) {
        QM_TRY_VOID(append(display, fmt::format("Date: {}\n", submit_time(le64(time->second.data())))));
        ++header_lines;
    }
    // The blank line separates headers from body, as in "Subject: Hi", an empty line, then the
    // text. Without any header the body starts at the top.
    if (!display.empty()) QM_TRY_VOID(append(display, "\n"));
    QM_TRY(std::optional<std::string> body, string(file, map, kBody, *unicode, codepage, work));
    // Only an absent property is refused; an empty body is valid and leaves the headers, if any,
    // to be laid out.
    if (!body) return fail(Status::Unsupported, kNoPlainBody);
    QM_TRY_VOID(append(display, *body));

    auto layout = text::paginate(display, profile, work);
    if (!layout) return fail(layout.error(), kTextStopped);
    Reading out;
    pages::PageCount& count = out.count;
    // At least one page is reported, even if the layout gives none for an empty text.
    count = text::estimated_count(std::max<std::uint64_t>(1, layout->pages), kMethod, kMethodVersion, profile,
                                  "emailText", layout->rows);
    json::Value headers = json::Value::array();
    // Names the headers the layout can show, including those this message lacks;
    // selectedHeaderFields below holds the number actually written.
    for (std::string_view h : {"From display name", "To display list", "Cc display list", "Subject", "Submit date"})
        headers.push_back(h);
    count.profile["headers"] = std::move(headers);
    count.profile["bodyPolicy"] = "MSG root plain-text property only";
    count.profile["attachments"] = "omit; no nested-message expansion";
    count.limitations = {std::string(kLimitationLayout), std::string(kLimitationBounds)};
    json::Value& s = count.supporting;
    s["parser"] = kParserLabel;
    s["encoding"] = *unicode ? "UTF-16LE" : "declared message code page or ASCII";
    s["messageCodepage"] = codepage ? json::Value(*codepage) : json::Value(nullptr);
    s["selectedHeaderFields"] = header_lines;
    s["attachmentsOmitted"] = std::uint64_t{attachments};
    s["recipientObjects"] = std::uint64_t{recipients};
    if (attachments > 0) out.warnings.emplace_back(kWarnAttachments);
    return out;
}

scan::ReaderOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& work,
                                     const pages::TextProfile& profile) {
    // The lambda gives both exits one result type. Validation comes first because read relies on a
    // valid profile, and a bad one is reported without opening the file.
    auto result = [&]() -> xlsx::Result<Reading> {
        if (auto invalid = profile.validate()) return fail(Status::Damaged, *invalid);
        return read(path, work, profile);
    }();
    return text::finish(
        work, [](Status stop) { return fmt::format("MSG processing stopped: {}", scan::status_name(stop)); },
        std::move(result));
}

}  // namespace quillmere::msg
