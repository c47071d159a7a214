#pragma once
// The credentials that a client session writes into the key-method-2 message of each key negotiation,
// and how the log describes them. The description names only which kinds of credentials are present;
// no user name, password, answer or token ever reaches the log.

#include <string>

#include "core/corvane/config/client_creds.hpp"
#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/protocol/proto_config.hpp"

namespace corvane::ClientProto {

// "DynamicChallenge" while a dynamic challenge is pending, else "StaticChallenge" while an answer to a
// static challenge is held, else "<user>/<password>" with the user part "Username", "UsernameSessionId"
// or "UsernameEmpty" and the password part "SessionID", "Password" or "PasswordEmpty".
std::string credentials_description(const ClientCreds& creds);

// Appends the user name and password auth strings to `buf`. Without credentials (null) or in the relay
// configuration: logs "Creds: None" and writes two empty strings. Otherwise logs "Creds: " and the
// description, writes ClientCreds::effective_username and effective_password, makes the user name the
// session user while that is empty, and with "auth-nocache" clears user name and password afterwards.
// Throws ErrorCode NEED_CREDS (fatal) "missing password" when a password was given once, is empty now and
// no session token stands in for it; nothing is written then.
void write_client_auth(Buffer& buf, ClientCreds* creds, const ProtoConfig& config);

}  // namespace corvane::ClientProto
