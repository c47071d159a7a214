// Feeds arbitrary stored entries and field maps to the credential store: the input's first part is the
// keychain item's bytes as another writer may have left them, the rest a field map (name and value
// separated by 0x1f, fields by 0x1e, so values may hold any other byte, NUL included). Save and load
// never crash; what a save writes parses back and writes again to the same text; every entry text
// that parses writes a text that parses back equal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/credential_entry.hpp"
#include "agent/credential_store.hpp"
#include "platform/security/keychain.hpp"
#include "platform/testing/sandbox.hpp"
#include "shared/cf_wrap.hpp"

namespace {

namespace cf = platform::foundation;
namespace sec = platform::security;

constexpr std::string_view kProfile = "fuzz";

sec::SecItemQuery item()
{
    sec::SecItemQuery query;
    query.service = companion::kCredentialService;
    query.account = std::string(kProfile);
    return query;
}

void checkRoundTrip(std::string_view text)
{
    const auto entry = companion::parseCredentialEntry(text);
    if (!entry)
        return;
    const auto written = companion::serializeCredentialEntry(*entry);
    const auto again = companion::parseCredentialEntry(written.view());
    if (!again || companion::serializeCredentialEntry(*again).view() != written.view())
        std::abort();
}

companion::FieldMap fieldsOf(std::string_view text)
{
    companion::FieldMap fields;
    while (!text.empty()) {
        const auto end = text.find('\x1e');
        const std::string_view field = text.substr(0, end);
        const auto split = field.find('\x1f');
        if (split != std::string_view::npos)
            fields[std::string(field.substr(0, split))] = corvane::SecretString(field.substr(split + 1));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return fields;
}

platform::testing::Sandbox& sandbox()
{
    static platform::testing::Sandbox* const instance = new platform::testing::Sandbox;  // kept for the run
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    sandbox().log().clear();  // the sandbox keeps every line: drop the last input's
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto cut = input.find('\x1d');
    const std::string_view stored = input.substr(0, cut);
    const std::string_view rest = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    checkRoundTrip(stored);

    sec::SecItemDelete(item());
    if (cut != std::string_view::npos) {
        auto attributes = item();
        attributes.valueData = sec::secretBytes(stored);
        sec::SecItemAdd(attributes, nullptr);
    }
    companion::saveCredentials(kProfile, fieldsOf(rest));
    companion::FieldMap loaded;
    companion::loadCredentials(kProfile, loaded);

    auto query = item();
    query.returnData = true;
    crvn_utils::CFWrap<cf::CFTypeRef> result;
    if (sec::SecItemCopyMatching(query, result.out()) == sec::errSecSuccess) {
        const auto bytes = static_cast<cf::CFDataRef>(result.get());
        const std::string_view text(reinterpret_cast<const char*>(cf::CFDataGetBytePtr(bytes)),
                                    static_cast<std::size_t>(cf::CFDataGetLength(bytes)));
        checkRoundTrip(text);
    }
    return 0;
}
