// The server's short control messages: refused and temporarily refused authentication, pending
// authentication, informational texts, halt and restart orders, the relay hand-over, and the session
// token and echo texts of a push. Each decides the session's outcome (error type and reason, reconnect
// delay, server-list advance) and what happens to the session's credentials; the driver acts on it.

#include <algorithm>
#include <cctype>
#include <climits>
#include <string>
#include <vector>

#include "core/corvane/client/client_halt.hpp"
#include "core/corvane/client/session.hpp"
#include "core/corvane/foundation/base64.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/secret_string.hpp"
#include "core/corvane/foundation/split.hpp"
#include "core/corvane/foundation/string_util.hpp"
#include "core/corvane/foundation/unicode.hpp"

namespace corvane::ClientProto {

namespace {

// Both lengths count the comma, so a message of exactly this length has no text after its prefix;
// the handlers test for a longer one before they cut.
constexpr std::size_t auth_failed_prefix = 12;   // "AUTH_FAILED,"
constexpr std::size_t auth_pending_prefix = 13;  // "AUTH_PENDING,"

// The white-space separated words of a text.
std::vector<std::string_view> words(std::string_view text)
{
    // The views point into the caller's text and copy nothing, so they are valid only while that
    // text lives.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    const auto space = [&](std::size_t k) { return std::isspace(static_cast<unsigned char>(text[k])) != 0; };
    while (i < text.size()) {
        while (i < text.size() && space(i))
            ++i;
        const std::size_t from = i;
        while (i < text.size() && !space(i))
            ++i;
        if (i > from)
            out.push_back(text.substr(from, i - from));
    }
    return out;
}

// A "backoff" value: an optional '-' and decimal digits only (a lone '-' is 0), within 32 signed bits.
bool parse_backoff(std::string_view value, std::int64_t& seconds) noexcept
{
    const bool negative = !value.empty() && value.front() == '-';
    if (negative)
        value.remove_prefix(1);
    std::int64_t n = 0;
    for (const char c : value) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
        // Checked after each digit, so a long digit string cannot overflow the 64-bit number. One
        // past INT32_MAX is let through because "-2147483648" needs it; the test after the sign is
        // applied turns down "2147483648".
        if (n > std::int64_t{INT32_MAX} + 1)
            return false;
    }
    n = negative ? -n : n;
    if (n > INT32_MAX)
        return false;
    seconds = n;
    return true;
}

}  // namespace

// Sorts a refusal into four outcomes: temporary, refused token with a retry, expired session and
// plain failure. Only the last two set fatal_error_. All four end in stop(), or in
// authentication_failed when there is no driver.
void Session::handle_auth_failed(const std::string& msg)
{
    const std::string reason =
        msg.size() > auth_failed_prefix ? string::strip_leading_space(std::string_view(msg).substr(auth_failed_prefix))
                                        : std::string();
    std::string log_text;
    if (string::starts_with(reason, "TEMP")) {
        // The stored credentials, a session token included, are left alone here, so a later
        // attempt can send them again.
        log_text = "AUTH_FAILED_TEMP:" + parse_auth_failed_temp(std::string_view(reason).substr(4));
    } else {
        bool had_token = false;
        if (credentials_) {
            // Read before clear_session_id(), which empties the token; the other way round, a
            // refused token would look like a plain failure.
            had_token = !credentials_->session_token().empty();
            credentials_->clear_session_id();
        }
        if (had_token) {
            const bool need_ui = credentials_->need_user_interaction();
            const bool pw_needed = credentials_->password_needed();
            const bool pw_defined = !credentials_->password().empty();
            // The token is gone by now, so a retry depends on the stored password: it must exist
            // or not be needed, and the server must not have asked the user for something.
            const bool retry = !need_ui && (pw_defined || !pw_needed);
            CRVN_LOG("need_user_interaction: " << need_ui << ", pw_needed: " << pw_needed
                                               << ", pw_defined: " << pw_defined << ", reconnect: " << retry);
            if (retry) {
                // A normal end: the driver reconnects, and the next attempt sends the password.
                log_text = "SESSION_AUTH_FAILED";
            } else {
                fatal_error_ = Error::SESSION_EXPIRED;
                fatal_text_ = reason;
                log_text = "SESSION_EXPIRED";
            }
        } else {
            fatal_error_ = Error::AUTH_FAILED;
            fatal_text_ = reason;
            log_text = "AUTH_FAILED";
        }
    }
    if (!driver_)
        throw authentication_failed();
    CRVN_LOG(log_text);
    stop(true);
}

// Reads what follows "TEMP" and returns the reason after the colon. "[backoff 5,advance no]:busy"
// sets a delay of 5000 ms and advance mode 0 and returns "busy"; "[backoff 5" without the closing
// bracket leaves the defaults set below and returns an empty text.
std::string Session::parse_auth_failed_temp(std::string_view q)
{
    // A bare "TEMP" keeps the delay and the advance mode as they were; a longer text resets both
    // first.
    if (q.empty())
        return {};
    restart_delay_ms_ = 0;
    list_advance_mode_ = 1;
    std::size_t reason_at = 0;
    const std::size_t close = q.find(']');
    if (q.front() == '[' && close != std::string_view::npos) {
        for (const std::string& flag : Split::by_char(q.substr(1, close - 1), ',')) {
            const std::vector<std::string_view> kv = words(flag);
            // One flag without a value is skipped and the rest of the list still counts. Words
            // after the second are ignored.
            if (kv.size() < 2) {
                CRVN_LOG("invalid AUTH_FAILED,TEMP flag: " << flag);
                continue;
            }
            if (kv[0] == "backoff") {
                std::int64_t seconds = 0;
                if (parse_backoff(kv[1], seconds)) {
                    restart_delay_ms_ = seconds * 1000;
                } else {
                    CRVN_LOG("invalid AUTH_FAILED,TEMP flag: " << flag);
                    // A bad value also cancels the delay of an earlier "backoff" in the same list.
                    restart_delay_ms_ = 0;
                }
            } else if (kv[0] == "advance" && kv[1] == "no") {
                list_advance_mode_ = 0;
            } else if (kv[0] == "advance" && kv[1] == "addr") {
                list_advance_mode_ = 1;
            } else if (kv[0] == "advance" && kv[1] == "remote") {
                list_advance_mode_ = 2;
            } else {
                CRVN_LOG("unknown AUTH_FAILED,TEMP flag: " << flag);
            }
        }
        reason_at = close + 1;
    }
    // The colon must come first or directly after the "]"; any other text is dropped and no reason
    // is reported.
    if (reason_at < q.size() && q[reason_at] == ':')
        return std::string(q.substr(reason_at + 1));
    return {};
}

void Session::handle_halt_restart(const std::string& msg)
{
    const ClientHalt ch(msg, true);
    // Unless psid() is true, the token and the session user are dropped, so the next login cannot
    // reuse the token.
    if (!ch.psid() && credentials_)
        credentials_->clear_session_id();
    // Stored before the driver check, so the outcome is recorded even when the call ends in the
    // exception.
    fatal_error_ = ch.restart() ? Error::CLIENT_RESTART : Error::CLIENT_HALT;
    fatal_text_ = ch.reason();
    if (!driver_)
        throw client_halt_restart(ch.render());
    CRVN_LOG("Client halt/restart: " << ch.render());
    stop(true);
}

void Session::handle_info(const std::string& msg, bool info_pre)
{
    // The min() keeps substr() from throwing on a message shorter than its prefix; the text is
    // then empty.
    const std::string_view text = std::string_view(msg).substr(std::min<std::size_t>(info_pre ? 9 : 5, msg.size()));
    if (string::starts_with(text, "ACC:")) {
        // The rest of the text becomes the arguments of a single "custom-control" option, read
        // under the same limits object as pushed options. This branch returns early, so no Info
        // event is posted for it.
        OptionList acc = OptionList::parse_pushed_text("custom-control " + std::string(text.substr(4)), &push_limits_);
        proto_config_->parse_custom_app_control(acc);
        post_supported_protocols();
        return;
    }
    // handle_auth_failed() reads this mark: a token refused later ends as an expired session
    // instead of a retry. ClientCreds has no call that takes the mark back. The text itself still
    // goes out as an event.
    if (credentials_ && (string::starts_with(text, "WEB_AUTH:") || string::starts_with(text, "CR_TEXT:")))
        credentials_->set_need_user_interaction();
    ClientEvent::Base::Ptr event(new ClientEvent::Info(std::string(text)));
    if (info_pre)
        post_event(std::move(event));
    else
        hold_or_post_info(std::move(event));
}

void Session::handle_auth_pending(const std::string& msg)
{
    // While the flag is set, a repeated message neither extends the wait nor posts a second event.
    if (auth_pending_)
        return;
    auth_pending_ = true;
    int timeout = 0;
    std::string info;
    if (msg.size() > auth_pending_prefix && string::starts_with(msg, "AUTH_PENDING,")) {
        info = msg.substr(auth_pending_prefix);
        OptionList options = OptionList::parse_pushed_text(info, nullptr);
        const std::string value = options.get_optional("timeout", 1, 20);
        std::uint64_t seconds = 0;
        if (!value.empty()) {
            if (parse_auth_pending_timeout(value, seconds)) {
                // In 64 bits and saturated, so that no renegotiation interval makes the result negative.
                seconds = std::min<std::uint64_t>(seconds, 4294967295u);
                const Time reneg = proto_config_->reneg_interval;
                // Time counts 1024 ticks a second, so dividing by 2048 gives half the interval in
                // seconds: 3600 s is 3686400 ticks and gives 1800, which cuts a requested 7200
                // down to 1800. An infinite interval sets no limit.
                const std::uint64_t half_reneg = reneg.is_infinite() ? UINT64_MAX : reneg.raw() / 2048;
                // INT_MAX is in the list so that the cast to int below keeps the value.
                seconds = std::min({seconds, half_reneg, std::uint64_t{INT_MAX}});
                timeout = static_cast<int>(seconds);
            } else {
                CRVN_LOG("could not parse AUTH_PENDING timeout: " << value);
            }
        }
    }
    // Zero, as with an absent or unreadable timeout, asks the driver for nothing; the event is
    // posted all the same.
    if (timeout != 0 && driver_)
        driver_->auth_pending_extend(timeout);
    post_event(ClientEvent::Base::Ptr(new ClientEvent::AuthPending(std::move(info), timeout)));
}

// The session ends in both cases; relay_mode only decides whether that counts as the hand-over or
// as an error.
void Session::handle_relay()
{
    if (proto_config_->relay_mode) {
        fatal_error_ = Error::RELAY;
        fatal_text_.clear();
    } else {
        fatal_error_ = Error::RELAY_ERROR;
        fatal_text_ = "not in relay mode";
    }
    if (!driver_)
        throw relay_event();
    CRVN_LOG(Error::name(fatal_error_) << ' ' << fatal_text_);
    stop(true);
}

void Session::apply_auth_token(OptionList& options)
{
    std::string user;
    if (const OptionList::IndexList* idx = options.get_index_ptr("auth-token-user")) {
        // All occurrences are touched, although only one of them is read below.
        for (const std::uint32_t pos : *idx)
            if (pos < options.size())
                options[pos].touch();
        const Option& o = options.get("auth-token-user");
        o.min_args(2);
        o.validate_arg(1, 340);
        user = base64->decode(o.ref(1));
    }
    // A user name without a token has been checked and decoded by now, but changes nothing.
    const Option* token = options.get_ptr("auth-token");
    if (!token || !credentials_)
        return;
    token->min_args(2);
    token->validate_arg(1, 256);
    // The user name is the server's decoded bytes: only its printable form reaches the log.
    if (!user.empty())
        CRVN_LOG("Session user: " << Unicode::utf8_printable(user, 0));
    CRVN_LOG("Session token: [redacted]");
    // A pushed token turns this on even where the configuration had it off.
    proto_config_->send_credentials = true;
    // An empty user keeps the current session user, unless a pending dynamic challenge supplies
    // its own name, which wins over the pushed one.
    credentials_->set_session_token(SecretString(token->ref(1)), std::move(user));
}

void Session::post_echo_events(OptionList& options)
{
    const OptionList::IndexList* idx = options.get_index_ptr("echo");
    if (!idx)
        return;
    for (const std::uint32_t pos : *idx) {
        // The position is checked before options[pos] is formed, so an index entry past the end is
        // skipped.
        if (pos >= options.size())
            continue;
        Option& o = options[pos];
        o.touch();
        o.min_args(2);
        o.validate_arg(1, 512);
        post_event(ClientEvent::Base::Ptr(new ClientEvent::Echo(o.ref(1))));
    }
}

}  // namespace corvane::ClientProto
