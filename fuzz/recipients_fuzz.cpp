// Recipient lists from any ToEmail and ToName texts, set in any order: what is kept is fit to
// be written into a command or a header, and names and addresses pair up.

#include <string>

#include "engine/recipients.h"
#include "fuzz/fuzz_input.h"

using namespace tarvex;
using engine::RecipientList;

namespace {

// Nothing that would end or split a command line, no spaces around it.
void CheckValue(const std::string& value) {
    FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.back() != ' '));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    RecipientList list;
    while (!input.Empty()) {
        std::uint8_t step = input.Byte() % 3;
        std::string_view text = input.Text(256);
        if (step == 0) list.SetAddresses(text);
        if (step == 1) list.SetNames(text);
        if (step == 2) list.Reconcile();

        const auto& addrs = list.Addresses();
        FUZZ_CHECK(!addrs.empty());
        FUZZ_CHECK(list.LastIndex() == static_cast<int>(addrs.size()) - 1);
        FUZZ_CHECK(list.IsEmpty() == (addrs.front() == RecipientList::kNoRecipient));
        for (const std::string& address : addrs) {
            CheckValue(address);
            FUZZ_CHECK(address.find('*') == std::string::npos);
            FUZZ_CHECK(address.find('@') != std::string::npos ||
                       (addrs.size() == 1 && list.IsEmpty()));
        }
        for (const std::string& name : list.Names()) {
            CheckValue(name);
            FUZZ_CHECK(name.find('*') == std::string::npos);
        }
        if (step == 2) {
            FUZZ_CHECK(list.Names().size() == addrs.size());
            for (const std::string& name : list.Names()) FUZZ_CHECK(!name.empty());
        }
    }
    // The value-level cleaning every text setting goes through.
    std::string cleaned =
        engine::Cleaned(std::string_view(reinterpret_cast<const char*>(data), size));
    CheckValue(cleaned);
    return 0;
}
