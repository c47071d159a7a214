/*
 * Runs a table of raw control messages through classify_control_message and checks the kind it
 * reports and the text it passes on. The rows show the order of the work: trailing bytes are
 * stripped first, unsafe characters then refuse the message, and the verb is matched last. Kinds
 * are compared by name, so that a failed row prints words instead of numbers.
 */
#include "core/corvane/client/control_message.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace corvane;
using namespace corvane::ClientProto;
using namespace std::string_literals;

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// kind missing here. A new kind needs its own case: two kinds without one would both read "?" and
// compare as equal.
const char* kind_name(ControlMessageKind k)
{
    switch (k) {
    case ControlMessageKind::PushReply: return "PushReply";
    case ControlMessageKind::AuthFailed: return "AuthFailed";
    case ControlMessageKind::HaltRestart: return "HaltRestart";
    case ControlMessageKind::Info: return "Info";
    case ControlMessageKind::InfoPre: return "InfoPre";
    case ControlMessageKind::AuthPending: return "AuthPending";
    case ControlMessageKind::Relay: return "Relay";
    case ControlMessageKind::AppControl: return "AppControl";
    case ControlMessageKind::PushUpdate: return "PushUpdate";
    case ControlMessageKind::Ignored: return "Ignored";
    case ControlMessageKind::Invalid: return "Invalid";
    }
    return "?";
}

}  // namespace

TEST(ControlMessage, DispatchTable)
{
    struct Case {
        // A std::string and not a C string, because some rows hold NUL bytes; those use the s
        // suffix, since a plain literal would be cut at its first NUL.
        std::string raw;
        // Passed on as the second argument; "INFO,hello" is Info with true and Ignored with false.
        bool info;
        ControlMessageKind kind;
        std::string text;  // what the handler receives
    };
    using K = ControlMessageKind;
    // For example "PUSH_REPLY,a\r\n\0\0\r" loses its last five bytes and leaves the 12 characters
    // "PUSH_REPLY,a". An ignored or invalid message still reports its stripped text.
    const Case cases[] = {
        // Trailing NUL, CR and LF bytes go, in any mix; inner ones do not.
        {"PUSH_REPLY,route 10.0.0.0\n\0"s, false, K::PushReply, "PUSH_REPLY,route 10.0.0.0"},
        {"PUSH_REPLY,a\r\n\0\0\r"s, false, K::PushReply, "PUSH_REPLY,a"},
        {"\0\r\n\0"s, false, K::Ignored, ""},
        {"", false, K::Ignored, ""},
        {"PUSH_REPLY", false, K::Ignored, "PUSH_REPLY"},  // the comma is part of the verb
        {"push_reply,x", false, K::Ignored, "push_reply,x"},
        // AUTH_FAILED in every form, but not a shortened one.
        {"AUTH_FAILED", false, K::AuthFailed, "AUTH_FAILED"},
        {"AUTH_FAILED,TEMP[backoff 5]:wait", false, K::AuthFailed, "AUTH_FAILED,TEMP[backoff 5]:wait"},
        {"AUTH_FAILEDX", false, K::AuthFailed, "AUTH_FAILEDX"},
        {"AUTH_FAILE", false, K::Ignored, "AUTH_FAILE"},
        // HALT and RESTART by their first field only.
        {"HALT", false, K::HaltRestart, "HALT"},
        {"RESTART,[P]:bye", false, K::HaltRestart, "RESTART,[P]:bye"},
        {"HALTED", false, K::Ignored, "HALTED"},
        {"RESTARTING,x", false, K::Ignored, "RESTARTING,x"},
        {"HALT ,x", false, K::Ignored, "HALT ,x"},
        // INFO only when enabled.
        {"INFO,hello", true, K::Info, "INFO,hello"},
        {"INFO_PRE,hello", true, K::InfoPre, "INFO_PRE,hello"},
        {"INFO,hello", false, K::Ignored, "INFO,hello"},
        {"INFO_PRE,hello", false, K::Ignored, "INFO_PRE,hello"},
        {"INFO", true, K::Ignored, "INFO"},
        // AUTH_PENDING alone or with a comma; RELAY alone.
        {"AUTH_PENDING", false, K::AuthPending, "AUTH_PENDING"},
        {"AUTH_PENDING,timeout 30", false, K::AuthPending, "AUTH_PENDING,timeout 30"},
        {"AUTH_PENDING timeout", false, K::Ignored, "AUTH_PENDING timeout"},
        {"RELAY", false, K::Relay, "RELAY"},
        {"RELAY,x", false, K::Ignored, "RELAY,x"},
        {"ACC,proto,6,A,x", false, K::AppControl, "ACC,proto,6,A,x"},
        {"ACC", false, K::Ignored, "ACC"},
        {"PUSH_UPDATE,route 10.1.0.0", false, K::PushUpdate, "PUSH_UPDATE,route 10.1.0.0"},
        // Unsafe characters anywhere refuse the message, before any verb is looked at.
        {"PUSH_REPLY,a\tb", false, K::Invalid, "PUSH_REPLY,a\tb"},
        {"PUSH_REPLY,a\x01", false, K::Invalid, "PUSH_REPLY,a\x01"},
        {"HALT,\x7f", false, K::Invalid, "HALT,\x7f"},
        {"INFO,a\0b"s, true, K::Invalid, "INFO,a\0b"s},
        {"INFO,a\rb", true, K::Invalid, "INFO,a\rb"},
        {"INFO,\xc3\x28", true, K::Invalid, "INFO,\xc3\x28"},  // ill-formed UTF-8
        {"INFO,gr\xc3\xbc\xc3\x9f", true, K::Info, "INFO,gr\xc3\xbc\xc3\x9f"},
    };
    for (const auto& c : cases) {
        // PrintToString escapes control bytes, so the trace of a row with NUL or DEL stays
        // readable.
        SCOPED_TRACE(testing::PrintToString(c.raw));
        const ControlMessage m = classify_control_message(c.raw, c.info);
        EXPECT_STREQ(kind_name(m.kind), kind_name(c.kind));
        // Compared as std::string so that length and inner NULs count; a C string comparison would
        // take "INFO,a\0b" for "INFO,a".
        EXPECT_EQ(std::string(m.text), c.text);
    }
}
