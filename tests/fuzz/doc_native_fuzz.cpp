// Fuzzes the DOC route of the native input gate. The first byte chooses the
// input's form: with bit 0 clear the rest is the file itself; with it set
// the rest is two 4-byte little-endian lengths, that many bytes of
// WordDocument and 1Table stream, and the Data stream, packed into a
// compound file, so that the fuzzer works on the Word records rather than on
// the container.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "doc_native.h"
#include "support/cfb_writer.h"
#include "support/fuzz_input.h"

namespace {

std::uint32_t take_length(std::string_view& rest) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < 4 && i < rest.size(); ++i) length |= std::uint32_t(std::uint8_t(rest[i])) << (8 * i);
    rest.remove_prefix(rest.size() < 4 ? rest.size() : 4);
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    const std::uint8_t choice = size > 0 ? data[0] : 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + (size > 0), size > 0 ? size - 1 : 0);
    std::string bytes(rest);
    if (choice & 1) {
        const std::uint32_t main_length = take_length(rest);
        const std::uint32_t table_length = take_length(rest);
        const std::string_view main = rest.substr(0, main_length);
        rest.remove_prefix(main.size());
        const std::string_view table = rest.substr(0, table_length);
        rest.remove_prefix(table.size());
        testing::CfbNode root = testing::CfbNode::root();
        root.add_stream("WordDocument", std::string(main));
        root.add_stream("1Table", std::string(table));
        root.add_stream("Data", std::string(rest));
        bytes = testing::CfbWriter(root).build();
    }
    const auto path = testing::fuzz::write_input("in.doc", reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto admitted = office::doc::native::check(path, testing::fuzz::work());
    if (!admitted) {
        const scan::Status status = admitted.error().status;
        const bool known = status == scan::Status::Damaged || status == scan::Status::Unsupported ||
                           status == scan::Status::ResourceLimit || status == scan::Status::PasswordRequired;
        if (admitted.error().message.empty() || !known) __builtin_trap();
    }
    return 0;
}
