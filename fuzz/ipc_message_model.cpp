// Decodes arbitrary archives as each class the extension's interfaces admit: the first byte picks the
// class, the rest is the archive. Decoding either fails with a decoding error or gives an object; such
// an object written again and read back must write the same bytes (what the extension re-encodes is
// stable), and nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "extension/ipc/command_protocol.hpp"
#include "extension/ipc/messages.hpp"
#include "tests/support/coded_archive.hpp"

namespace {

using platform::xpc::ClassSet;

const ClassSet& eventClasses()
{
    const auto& interface = eventInterface();
    return interface.classes(*interface.protocol().find(std::string_view("extensionEvent:reply:")), false)[0];
}

template <typename T>
void check(std::string_view bytes, const ClassSet& admitted)
{
    std::shared_ptr<T> object;
    try {
        object = corvane::test::objectOf<T>(bytes, admitted);
    } catch (const std::exception&) {
        return;  // refused: the message fails, as it should
    }
    if (!object)
        return;
    const auto once = corvane::test::archiveOf(*object);
    const auto again = corvane::test::objectOf<T>(once, admitted);
    if (!again || corvane::test::archiveOf(*again) != once)
        std::abort();
}

template <typename T>
void own(std::string_view bytes)
{
    check<T>(bytes, {std::string(T::kClassName)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 13) {
    case 0: own<CRVNConnectCommand>(bytes); break;
    case 1: own<CRVNReconnectCommand>(bytes); break;
    case 2: own<CRVNAppControlCommand>(bytes); break;
    case 3: own<CRVNChallengeResponseCommand>(bytes); break;
    case 4: own<CRVNProvideCredsCommand>(bytes); break;
    case 5: own<CRVNCommandResult>(bytes); break;
    case 6: check<CRVNEvent>(bytes, eventClasses()); break;
    case 7: check<CRVNConnectionInfo>(bytes, eventClasses()); break;
    case 8: check<CRVNStats>(bytes, eventClasses()); break;
    case 9: check<CRVNErrorEvent>(bytes, eventClasses()); break;
    case 10: check<CRVNChallengeEvent>(bytes, eventClasses()); break;
    case 11: check<CRVNCredentialsRequestEvent>(bytes, eventClasses()); break;
    default: check<CRVNInfoEvent>(bytes, eventClasses()); break;
    }
    return 0;
}
