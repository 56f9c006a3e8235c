// Fuzzes the legacy Word body reader. The first byte chooses the input's
// form: with bit 0 clear the rest is the file itself; with it set the rest
// is a 4-byte little-endian length, that many bytes of WordDocument stream
// and the table stream, packed into a compound file (as both 0Table and
// 1Table), so that the fuzzer works on the Word records rather than on the
// container.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "doc.h"
#include "support/cfb_writer.h"
#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    const std::uint8_t choice = size > 0 ? data[0] : 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + (size > 0), size > 0 ? size - 1 : 0);
    std::string bytes(rest);
    if (choice & 1) {
        std::uint32_t length = 0;
        for (std::size_t i = 0; i < 4 && i < rest.size(); ++i) length |= std::uint32_t(std::uint8_t(rest[i])) << (8 * i);
        rest.remove_prefix(rest.size() < 4 ? rest.size() : 4);
        const std::string_view main = rest.substr(0, length);
        const std::string_view table = rest.substr(main.size());
        testing::CfbNode root = testing::CfbNode::root();
        root.add_stream("WordDocument", std::string(main));
        root.add_stream("0Table", std::string(table));
        root.add_stream("1Table", std::string(table));
        bytes = testing::CfbWriter(root).build();
    }
    const auto path = testing::fuzz::write_input("in.doc", reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto body = office::doc::read_body(path, testing::fuzz::work());
    if (body) {
        const std::string& text = body->text;
        if (text.empty() || text.back() != '\n' || text.size() > office::doc::kBodyLimit) __builtin_trap();
        if (body->paragraphs == 0 || body->encoding != office::doc::kEncoding || !body->gaps.empty()) __builtin_trap();
    } else if (body.error().message.empty() || body.error().status == scan::Status::Timeout ||
               body.error().status == scan::Status::Ok) {
        __builtin_trap();
    }
    return 0;
}
