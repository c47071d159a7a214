// ServiceStateRecord: which keys each state writes, checked on the JSON text itself with jq, the tool a
// user or a support script would read the agent's service_state.json with.

#include <gtest/gtest.h>

#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "extension/provider/service_state_record.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// Whether `jq -e filter` accepts `json` (valid JSON and a filter result other than false or null).
bool jqAccepts(const std::string& json, const std::string& filter)
{
    corvane::test::TempDir dir;
    try {
        // With -e a false or null result becomes a failing exit status, which arrives here as the
        // exception caught below. The filter goes in as a file, so its quotes and backslashes
        // reach jq unchanged.
        corvane::test::run_tool({"jq", "-e", "-f", dir.write("filter.jq", filter).string(),
                                 dir.write("service_state.json", json).string()});
        return true;
    } catch (const std::runtime_error& e) {
        // Records what the tool said; the caller's own expectation then fails as well and adds the
        // JSON.
        ADD_FAILURE() << e.what();
        return false;
    }
}

// Checks the shape of the timestamp, not its value: a zone suffix or a fraction of a second would
// fail. Each piped test stands in parentheses because jq's pipe binds more loosely than "and".
constexpr const char* kCommonKeys =
    R"((.last_update_timestamp | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}$")) )"
    R"(and (.is_service_running | type == "boolean") and (.last_connection_state | type == "string"))";

TEST(ServiceStateRecord, KeysPerStateAsJqReadsThem)
{
    const auto now = *platform::foundation::Date::fromSecondsSince1970(1735689600);
    struct Case {
        const char* name;
        ServiceStateInputs in;
        std::string filter;
    };
    // An empty boot session and an absent one both leave the key out. The error row's message
    // holds a quote, a line break, a control byte and a two-byte UTF-8 letter, all of which must
    // survive the round trip through jq.
    const std::vector<Case> cases = {
        {"connected", {now, "Connected", "b00t-1d", "work", false, "", ""},
         R"(.is_service_running == true and .last_profile_id == "work" and .boot_session_uuid == "b00t-1d" )"
         R"(and (has("error_code") | not) and (has("pending_disconnect_scripts") | not))"},
        {"error with code and message", {now, "Error", std::nullopt, "work", false, "AUTH_FAILED", "bad \"user\"\n\x01 \xc3\xa9"},
         R"(.is_service_running == true and .error_code == "AUTH_FAILED" and .error_message == "bad \"user\"\n\u0001 é" )"
         R"(and (has("boot_session_uuid") | not))"},
        {"disconnected keeps no profile", {now, "Disconnected", "", "work", false, "", ""},
         R"(.is_service_running == false and (has("last_profile_id") | not) and (has("boot_session_uuid") | not))"},
        {"disconnected with scripts pending", {now, "Disconnected", std::nullopt, "work", true, "", ""},
         R"(.is_service_running == false and .last_profile_id == "work" and .pending_disconnect_scripts == true)"},
        {"scripts pending only count when disconnected", {now, "Connecting", std::nullopt, "", true, "", ""},
         R"(.is_service_running == true and (has("pending_disconnect_scripts") | not) and (has("last_profile_id") | not))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> json = ServiceStateRecord::make(c.in).json();
        ASSERT_TRUE(json);
        // The record must be one line, even for the message with a line break in it, which may
        // appear only in escaped form.
        EXPECT_EQ(json->find('\n'), std::string::npos) << *json;
        EXPECT_TRUE(jqAccepts(*json, std::string(kCommonKeys) + " and .last_connection_state == \"" +
                                         c.in.connectionState + "\" and " + c.filter))
            << *json;
    }
}

TEST(ServiceStateRecord, TextThatIsNotUtf8IsNotSerialised)
{
    // The byte 0xff never occurs in UTF-8. The whole record is then refused, rather than written
    // without the message.
    ServiceStateInputs in{platform::foundation::Date(), "Error", std::nullopt, "work", false, "TLS_ERROR", "bad \xff byte"};
    EXPECT_FALSE(ServiceStateRecord::make(in).json());
}

}  // namespace
