/*
 * Packs spreadsheet records byte by byte and joins them into a workbook stream, with lengths,
 * counts and sheet offsets computed from the content. Payload helpers return plain byte strings,
 * which `record` frames with a type and a length. Cell methods on a sheet append framed records
 * and widen the sheet's used range, and `Book::stream` later reads that range to write DIMENSIONS
 * and ROW records. A book is therefore filled first and serialized last; `file` then wraps the
 * finished stream in a compound file.
 */
#include "support/biff_writer.h"

#include <algorithm>
#include <cstring>

namespace quillmere::testing::biff {

// Keeps the low eight bits of `v` and drops the rest, so the wider writers can pass a shifted
// value without masking it: u16(0x0809) appends 09 08.
Pack& Pack::u8(std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    return *this;
}
Pack& Pack::u16(std::uint32_t v) { return u8(v).u8(v >> 8); }
Pack& Pack::u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
Pack& Pack::f64(double v) {
    // The bits are copied, not converted, and the low half goes first to match the byte order
    // within u32.
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return u32(static_cast<std::uint32_t>(bits)).u32(static_cast<std::uint32_t>(bits >> 32));
}
Pack& Pack::raw(std::string_view bytes) {
    s.append(bytes);
    return *this;
}
Pack& Pack::zeros(std::size_t n) {
    s.append(n, '\0');
    return *this;
}

// The length excludes the four header bytes and has 16 bits, so a payload must stay below 65,536
// bytes for the field to match it. Nothing is split here.
std::string record(std::uint16_t type, std::string_view payload) {
    return Pack{}.u16(type).u16(static_cast<std::uint32_t>(payload.size())).raw(payload);
}

namespace {

// Expects well-formed UTF-8: continuation bytes are masked, not checked. The lead byte gives the
// number of bytes that follow and the first bits of the value. For C3 A9, `extra` is 1 and `c`
// starts as 3, then becomes (3 << 6) | 0x29 = 0xE9.
std::u32string code_points(std::string_view utf8) {
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size();) {
        auto b = static_cast<unsigned char>(utf8[i]);
        int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : 3;
        char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        ++i;
        // The second condition ends a sequence cut off by the end of the text; the bits gathered
        // so far still count as one code point.
        for (int k = 0; k < extra && i < utf8.size(); ++k, ++i) c = (c << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
        out.push_back(c);
    }
    return out;
}

// Encodes the text without any header and sets `count` to the number the header needs: UTF-16
// units when wide, code points otherwise. It is not a byte count. Narrow text keeps just the low
// byte of a code point, so anything from 256 up needs `wide`.
std::string characters(std::string_view text, bool wide, std::size_t& count) {
    Pack p;
    count = 0;
    for (char32_t c : code_points(text)) {
        if (!wide) {
            p.u8(c);
            ++count;
        } else if (c >= 0x10000) {
            // A surrogate pair counts as two characters. U+1F600 leaves 0xF600 after the
            // subtraction, which gives D83D and DE00.
            p.u16(0xD800 + ((c - 0x10000) >> 10)).u16(0xDC00 + ((c - 0x10000) & 0x3FF));
            count += 2;
        } else {
            p.u16(c);
            ++count;
        }
    }
    return p;
}

}  // namespace

std::string xl_string(std::string_view text, bool wide) {
    std::size_t count = 0;
    std::string chars = characters(text, wide, count);
    return Pack{}.u16(static_cast<std::uint32_t>(count)).u8(wide ? 1 : 0).raw(chars);
}

// The count field is one byte, so the text must stay within 255 characters; a higher count would
// wrap while all the characters are still written.
std::string short_string(std::string_view text, bool wide) {
    std::size_t count = 0;
    std::string chars = characters(text, wide, count);
    return Pack{}.u8(static_cast<std::uint32_t>(count)).u8(wide ? 1 : 0).raw(chars);
}

// Sixteen bytes, with the version ahead of `dt` although the parameters come the other way round.
// `Book::stream` passes 0x0005 for the globals and the sheet's own type for a sheet.
std::string bof(std::uint16_t dt, std::uint16_t version) {
    return Pack{}.u16(version).u16(dt).u16(0x0DBB).u16(0x07CC).u32(0x000100C1).u32(0x00000406);
}

// `height` is in twentieths of a point, so 220 means 11 points. The name comes last, with an 8-bit
// count, after 14 fixed bytes.
std::string font(std::string_view name, std::uint16_t height, std::uint16_t weight, std::uint8_t grbit) {
    return Pack{}.u16(height).u8(grbit).u8(0).u16(0x7FFF).u16(weight).u16(0).u8(0).u8(2).u8(0).u8(0).raw(
        short_string(name));
}

std::string Xf::payload() const {
    // Bit 0 is the locked flag, bit 2 marks a style XF and the upper 12 bits hold the parent,
    // which must therefore fit in 12 bits. A style XF with parent 0xFFF gives 0xFFF5, a cell XF
    // with parent 0 gives 0x0001.
    std::uint16_t flags = static_cast<std::uint16_t>((style ? 0x4 : 0) | 0x1 | (parent << 4));
    return Pack{}
        .u16(font)
        .u16(format)
        .u16(flags)
        .u8(alignment)
        .u8(rotation)
        .u8(indent)
        .u8(0)
        .u32(0)
        .u32(ext ? (1u << 25) : 0)
        .u16(0x20C0);
}

std::string format(std::uint16_t index, std::string_view text, bool wide) {
    return Pack{}.u16(index).raw(xl_string(text, wide));
}

// The offset takes four bytes whatever its value, so the record's length depends on the name
// alone. `Book::stream` relies on this to measure the record before the offsets are known.
std::string bound_sheet(std::uint32_t offset, std::uint8_t hidden, std::string_view name, std::uint8_t dt, bool wide) {
    return Pack{}.u32(offset).u8(hidden).u8(dt).raw(short_string(name, wide));
}

// `total` counts the cells that refer to the table and comes before the number of strings in it.
// Everything goes into one payload, however long it gets.
std::string sst(const std::vector<std::string>& strings, std::uint32_t total) {
    Pack p;
    p.u32(total).u32(static_cast<std::uint32_t>(strings.size()));
    for (const std::string& s : strings) p.raw(xl_string(s));
    return p;
}

// Each byte of a string counts as one character here; the text is not decoded from UTF-8 as in
// `sst`. An empty list still gives one record that holds the two counts.
std::vector<std::string> continued_sst(const std::vector<std::string>& strings, std::uint32_t total) {
    constexpr std::size_t kMaxPayload = 8224;
    std::vector<std::string> records;
    std::uint16_t type = 0x00FC;
    std::string payload = Pack{}.u32(total).u32(static_cast<std::uint32_t>(strings.size()));
    // Emits what has been gathered and starts an empty payload. The first record is the SST; the
    // type switches afterwards, so all later ones are CONTINUE.
    auto flush = [&] {
        records.push_back(record(type, payload));
        type = 0x003C;
        payload.clear();
    };
    for (const std::string& text : strings) {
        // The 16-bit count and the flags byte need three bytes together, so a record with less
        // room is closed first.
        if (kMaxPayload - payload.size() < 3) flush();
        payload += Pack{}.u16(static_cast<std::uint32_t>(text.size())).u8(0).s;
        std::string_view left(text);
        while (true) {
            // Takes what still fits, possibly nothing when the header just filled the record. If a
            // 9,000-character string comes first, 8 bytes of counts and 3 of header leave room for
            // 8,213 characters; the other 787 follow a flags byte in the next record.
            const std::size_t fits = std::min(left.size(), kMaxPayload - payload.size());
            payload.append(left.substr(0, fits));
            left.remove_prefix(fits);
            // Leaving before the flush matters when the text ends exactly at the record's edge: a
            // flags byte with no characters after it would be read as part of the next string.
            if (left.empty()) break;
            flush();
            payload.push_back('\0');  // the flags byte of the rest: compressed
        }
    }
    flush();
    return records;
}

// Both limits are one past the last used index, so cells in rows 0 to 4 need a `row_limit` of 5.
std::string dimensions(std::uint32_t first_row, std::uint32_t row_limit, std::uint16_t first_column,
                       std::uint16_t column_limit) {
    return Pack{}.u32(first_row).u32(row_limit).u16(first_column).u16(column_limit).u16(0);
}

std::string row(std::uint16_t rw, std::uint16_t first_column, std::uint16_t column_limit, std::uint16_t height,
                std::uint32_t options) {
    return Pack{}.u16(rw).u16(first_column).u16(column_limit).u16(height).u16(0).u16(0).u32(options);
}

// Unlike the limits in `row`, `last` is itself part of the range. `width` is in 1/256 of a
// character.
std::string colinfo(std::uint16_t first, std::uint16_t last, std::uint16_t width, std::uint16_t xf,
                    std::uint16_t options) {
    return Pack{}.u16(first).u16(last).u16(width).u16(xf).u16(options).u16(0);
}

std::string default_row_height(std::uint16_t flags, std::uint16_t height) { return Pack{}.u16(flags).u16(height); }

// Bit 1 marks an integer and the value sits in the 30 bits above, so 5 becomes 22. Values outside
// -536,870,912 to 536,870,911 lose their top bits.
std::uint32_t rk_int(std::int32_t v) { return (static_cast<std::uint32_t>(v) << 2) | 0x2; }

namespace ptg {
// Tokens are joined in postfix order, operands before their operator. The two top bits of the
// column word make row and column relative, so column 1 is stored as 0xC001.
std::string ref(std::uint16_t row, std::uint16_t column) { return Pack{}.u8(0x24).u16(row).u16(column | 0xC000); }
std::string area(std::uint16_t first_row, std::uint16_t last_row, std::uint16_t first_column, std::uint16_t last_column) {
    return Pack{}.u8(0x25).u16(first_row).u16(last_row).u16(first_column | 0xC000).u16(last_column | 0xC000);
}
std::string int_(std::uint16_t v) { return Pack{}.u8(0x1E).u16(v); }
std::string num(double v) { return Pack{}.u8(0x1F).f64(v); }
std::string str(std::string_view text) { return Pack{}.u8(0x17).raw(short_string(text)); }
std::string boolean(bool v) { return Pack{}.u8(0x1D).u8(v ? 1 : 0); }
std::string add() { return std::string(1, '\x03'); }
std::string mul() { return std::string(1, '\x05'); }
std::string paren() { return std::string(1, '\x15'); }
// The short form of SUM with a single argument; it follows the tokens of that argument.
std::string sum_attr() { return Pack{}.u8(0x19).u8(0x10).u16(0); }
// For functions with a variable number of arguments, so the count is stored. `func` has no count,
// since its functions take a fixed number.
std::string funcvar(std::uint8_t arguments, std::uint16_t function) {
    return Pack{}.u8(0x42).u8(arguments).u16(function);
}
std::string func(std::uint16_t function) { return Pack{}.u8(0x41).u16(function); }
}  // namespace ptg

namespace {
// An eight-byte header and its data. The version takes the low 4 bits and the instance the 12
// above, so version 3 with instance 3 gives 0x0033. The length leaves out the header itself.
std::string art(std::uint16_t version, std::uint16_t instance, std::uint16_t type, std::string_view data) {
    return Pack{}.u16(version | (instance << 4)).u16(type).u32(static_cast<std::uint32_t>(data.size())).raw(data);
}
}  // namespace

std::string drawing_group(const std::vector<std::uint32_t>& drawing_ids) {
    auto n = static_cast<std::uint32_t>(drawing_ids.size());
    Pack dgg;
    // The format stores the number of id clusters plus one, hence n + 1 although n pairs follow.
    // Two drawings give 2048, 3, 2, 2.
    dgg.u32(1024 * n).u32(n + 1).u32(n).u32(n);
    for (std::uint32_t id : drawing_ids) dgg.u32(id).u32(1);
    Pack opt;
    opt.u16(0x00BF).u32(0x00080008).u16(0x0181).u32(0x08000041).u16(0x01C0).u32(0x08000040);
    Pack colours;
    colours.u32(0x0800000D).u32(0x0800000C).u32(0x08000017).u32(0x100000F7);
    // For the last two children the instance is the number of entries: three properties in `opt`,
    // four values in `colours`. Adding an entry means changing the instance too.
    std::string children = art(0, 0, 0xF006, dgg.s) + art(3, 3, 0xF00B, opt.s) + art(0, 4, 0xF11E, colours.s);
    return art(0xF, 0, 0xF000, children);
}

// Built from the inside out, because a container's header needs the finished length of its
// children. The shape takes 24 + 16 bytes, 48 with its header, 56 with the group's, and the whole
// drawing 80.
std::string sheet_drawing(std::uint16_t drawing_id, std::uint32_t shape_id) {
    std::string fdg = art(0, drawing_id, 0xF008, Pack{}.u32(1).u32(shape_id));
    std::string spgr = art(1, 0, 0xF009, std::string(16, '\0'));
    std::string fsp = art(2, 0, 0xF00A, Pack{}.u32(shape_id).u32(5));
    std::string sp = art(0xF, 0, 0xF004, spgr + fsp);
    std::string group = art(0xF, 0, 0xF003, sp);
    return art(0xF, 0, 0xF002, fdg + group);
}

namespace {
// Twelve bytes that repeat the record's own type, so the caller must frame the payload with the
// same type.
std::string frt(std::uint16_t type) { return Pack{}.u16(type).u8(0).u8(0).zeros(8); }
}  // namespace

std::string xfext(std::uint16_t xf, const std::vector<std::pair<std::uint16_t, std::string>>& properties) {
    Pack p;
    p.raw(frt(0x087D)).u16(0).u16(xf).u16(0).u16(static_cast<std::uint32_t>(properties.size()));
    // A property's size covers its own four bytes of type and size: four bytes of data are stored
    // with size 8.
    for (const auto& [type, data] : properties) p.u16(type).u16(static_cast<std::uint32_t>(4 + data.size())).raw(data);
    return p;
}

std::string styleext(std::string_view name, const std::vector<std::pair<std::uint16_t, std::string>>& properties) {
    Pack p;
    p.raw(frt(0x0892)).u8(1).u8(0).u8(0).u8(0);
    std::size_t count = 0;
    // This name is UTF-16 with a 16-bit count and no flags byte, so `xl_string` would put one byte
    // too many in front of it.
    std::string chars = characters(name, true, count);
    p.u16(static_cast<std::uint32_t>(count)).raw(chars).u16(0).u16(static_cast<std::uint32_t>(properties.size()));
    for (const auto& [type, data] : properties) p.u16(type).u16(static_cast<std::uint32_t>(4 + data.size())).raw(data);
    return p;
}

std::string xfcrc(std::uint16_t count) { return Pack{}.raw(frt(0x087C)).u16(0).u16(count).u32(0); }

// ---------------------------------------------------------------- sheets

Sheet& Sheet::add(std::uint16_t type, std::string_view payload) {
    records.push_back(record(type, payload));
    return *this;
}

// The first cell sets both ends of each range, through `value_or`. All four bounds are set
// together, so `stream` tests just `min_row` before it reads the others. A row is listed once, in
// order of first use.
void Sheet::touch(std::uint16_t r, std::uint16_t c) {
    min_row = std::min<std::uint16_t>(min_row.value_or(r), r);
    max_row = std::max<std::uint16_t>(max_row.value_or(r), r);
    min_column = std::min<std::uint16_t>(min_column.value_or(c), c);
    max_column = std::max<std::uint16_t>(max_column.value_or(c), c);
    if (std::find(cell_rows.begin(), cell_rows.end(), r) == cell_rows.end()) cell_rows.push_back(r);
}

Sheet& Sheet::number(std::uint16_t r, std::uint16_t c, double v, std::uint16_t xf) {
    touch(r, c);
    return add(0x0203, Pack{}.u16(r).u16(c).u16(xf).f64(v));
}
Sheet& Sheet::rk(std::uint16_t r, std::uint16_t c, std::uint32_t value, std::uint16_t xf) {
    touch(r, c);
    return add(0x027E, Pack{}.u16(r).u16(c).u16(xf).u32(value));
}
// Needs at least one value, since the last column is computed from the count: three values from
// column 2 end at column 4. Touching both ends covers the columns between them.
Sheet& Sheet::mulrk(std::uint16_t r, std::uint16_t first, const std::vector<std::uint32_t>& rks, std::uint16_t xf) {
    Pack p;
    p.u16(r).u16(first);
    for (std::uint32_t v : rks) p.u16(xf).u32(v);
    p.u16(static_cast<std::uint32_t>(first + rks.size() - 1));
    touch(r, first);
    touch(r, static_cast<std::uint16_t>(first + rks.size() - 1));
    return add(0x00BD, p.s);
}
Sheet& Sheet::label(std::uint16_t r, std::uint16_t c, std::string_view text, std::uint16_t xf, bool wide) {
    touch(r, c);
    return add(0x0204, Pack{}.u16(r).u16(c).u16(xf).raw(xl_string(text, wide)));
}
Sheet& Sheet::labelsst(std::uint16_t r, std::uint16_t c, std::uint32_t index, std::uint16_t xf) {
    touch(r, c);
    return add(0x00FD, Pack{}.u16(r).u16(c).u16(xf).u32(index));
}
Sheet& Sheet::boolerr(std::uint16_t r, std::uint16_t c, std::uint8_t value, bool error, std::uint16_t xf) {
    touch(r, c);
    return add(0x0205, Pack{}.u16(r).u16(c).u16(xf).u8(value).u8(error ? 1 : 0));
}
Sheet& Sheet::blank(std::uint16_t r, std::uint16_t c, std::uint16_t xf) {
    touch(r, c);
    return add(0x0201, Pack{}.u16(r).u16(c).u16(xf));
}
// `count` must be at least 1, for the same reason as in `mulrk`.
Sheet& Sheet::mulblank(std::uint16_t r, std::uint16_t first, std::uint16_t count, std::uint16_t xf) {
    Pack p;
    p.u16(r).u16(first);
    for (std::uint16_t i = 0; i < count; ++i) p.u16(xf);
    p.u16(static_cast<std::uint32_t>(first + count - 1));
    touch(r, first);
    touch(r, static_cast<std::uint16_t>(first + count - 1));
    return add(0x00BE, p.s);
}
Sheet& Sheet::formula(std::uint16_t r, std::uint16_t c, std::string_view tokens, double cached, std::uint16_t xf,
                      std::uint16_t grbit) {
    touch(r, c);
    return add(0x0006, Pack{}
                           .u16(r)
                           .u16(c)
                           .u16(xf)
                           .f64(cached)
                           .u16(grbit)
                           .u32(0)
                           .u16(static_cast<std::uint32_t>(tokens.size()))
                           .raw(tokens));
}
// The cached result fills the same eight bytes as the number in `formula`. Its last two bytes are
// 0xFFFF, which tells a reader that `type` and `value` apply and not a double. For type 0 the text
// comes from `string_result`, called right after this.
Sheet& Sheet::formula_special(std::uint16_t r, std::uint16_t c, std::string_view tokens, std::uint8_t type,
                              std::uint8_t value, std::uint16_t xf) {
    touch(r, c);
    return add(0x0006, Pack{}
                           .u16(r)
                           .u16(c)
                           .u16(xf)
                           .u8(type)
                           .u8(0)
                           .u8(value)
                           .u8(0)
                           .u16(0)
                           .u16(0xFFFF)
                           .u16(0)
                           .u32(0)
                           .u16(static_cast<std::uint32_t>(tokens.size()))
                           .raw(tokens));
}
Sheet& Sheet::string_result(std::string_view text) { return add(0x0207, xl_string(text)); }

// ---------------------------------------------------------------- books

Book::Book() {
    before.push_back(record(0x0042, Pack{}.u16(1200)));
    before.push_back(record(0x0031, font()));
    before.push_back(record(0x00E0, Xf{0, 0, true, 0xFFF}.payload()));
    before.push_back(record(0x00E0, Xf{0, 0, false, 0}.payload()));
}

// The reference points into `sheets`, and adding another sheet may move the elements. Finish one
// sheet before asking for the next, or look it up again.
Sheet& Book::sheet(std::string_view name, std::uint8_t hidden) {
    Sheet s;
    s.name = std::string(name);
    s.hidden = hidden;
    sheets.push_back(std::move(s));
    return sheets.back();
}

// Equal texts are not merged; adding one twice gives two indexes.
std::uint32_t Book::string(std::string_view text) {
    strings.emplace_back(text);
    return static_cast<std::uint32_t>(strings.size() - 1);
}

// Works in two passes: the sheet bodies are built first, because the BoundSheet records at the
// front need the position of each. Nothing in the book changes, so repeated calls give the same
// bytes.
std::string Book::stream() const {
    // Substreams of the sheets, without their offsets yet.
    std::vector<std::string> bodies;
    std::uint32_t references = 0;
    for (const Sheet& s : sheets) {
        std::string body = record(0x0809, bof(s.substream_type));
        if (s.wsbool) body += record(0x0081, Pack{}.u16(0x04C1));
        if (!s.has_dimensions) {
        } else if (s.dimensions_payload) {
            body += record(0x0200, *s.dimensions_payload);
        } else if (s.min_row) {
            // The bounds name the last used row and column, while the record wants one past them.
            body += record(0x0200, dimensions(*s.min_row, *s.max_row + 1u, *s.min_column,
                                              static_cast<std::uint16_t>(*s.max_column + 1)));
        } else {
            body += record(0x0200, dimensions(0, 0, 0, 0));
        }
        if (s.rows) {
            // Cells may be added in any order, but ROW records go out by ascending row. Each gets
            // the column span of the whole sheet. Without cells the list is empty, so the unset
            // bounds are not read.
            std::vector<std::uint16_t> rows = s.cell_rows;
            std::sort(rows.begin(), rows.end());
            for (std::uint16_t r : rows)
                body += record(0x0208, row(r, *s.min_column, static_cast<std::uint16_t>(*s.max_column + 1), 300));
        }
        for (const std::string& r : s.records) {
            body += r;
            // Counts LABELSST records by the type in their first two bytes, FD 00, so those passed
            // to `add` directly count as well.
            if (r.size() >= 2 && r[0] == '\xFD' && r[1] == '\0') ++references;
        }
        body += record(0x000A, "");
        bodies.push_back(std::move(body));
    }
    std::vector<std::string> tail = after;
    // Goes into a copy of `after`, ahead of its records. An explicit `sst_total` replaces the
    // counted references.
    if (!strings.empty()) tail.insert(tail.begin(), record(0x00FC, sst(strings, sst_total.value_or(references))));

    // The globals' size is where the first body starts. A new book with one sheet named "Data" has
    // 20 bytes of BOF, 81 of default records, 16 of BoundSheet and 4 of EOF, so that sheet starts
    // at 121.
    std::size_t globals = record(0x0809, bof(0x0005)).size() + record(0x000A, "").size();
    for (const std::string& r : before) globals += r.size();
    for (const std::string& r : tail) globals += r.size();
    for (const Sheet& s : sheets)
        globals += record(0x0085, bound_sheet(0, s.hidden, s.name, s.sheet_type, s.wide_name)).size();

    // Entries must be valid sheet indexes. A sheet left out keeps offset 0 and its body is not
    // written.
    std::vector<std::size_t> order = physical_order;
    if (order.empty())
        for (std::size_t i = 0; i < sheets.size(); ++i) order.push_back(i);
    std::vector<std::uint32_t> offsets(sheets.size(), 0);
    std::size_t at = globals;
    for (std::size_t i : order) {
        offsets[i] = static_cast<std::uint32_t>(at);
        at += bodies[i].size();
    }

    std::string out = record(0x0809, bof(0x0005));
    for (const std::string& r : before) out += r;
    // BoundSheets keep the listed order even when the bodies do not. An `offset` override changes
    // this field alone; the body stays where it was placed.
    for (std::size_t i = 0; i < sheets.size(); ++i)
        out += record(0x0085, bound_sheet(sheets[i].offset.value_or(offsets[i]), sheets[i].hidden, sheets[i].name,
                                          sheets[i].sheet_type, sheets[i].wide_name));
    for (const std::string& r : tail) out += r;
    out += record(0x000A, "");
    for (std::size_t i : order) out += bodies[i];
    out += trailing;
    return out;
}

CfbNode Book::root() const {
    CfbNode root = CfbNode::root();
    root.add_stream("Workbook", stream());
    return root;
}

std::string Book::file() const { return CfbWriter(root()).build(); }

}  // namespace quillmere::testing::biff
