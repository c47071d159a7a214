#include "core/corvane/client/session_auth.hpp"

#include <openssl/crypto.h>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/protocol/proto_context.hpp"

namespace corvane::ClientProto {

namespace {

// The password passes through a std::string because that is what the auth-string writer takes; its
// storage is wiped before it is released, also when the write throws.
void write_secret_auth_string(const SecretString& secret, Buffer& buf)
{
    std::string text(secret.view());
    struct Wipe {
        std::string& s;
        ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
    } wipe{text};
    ProtoContext::KeyContext::write_auth_string(text, buf);
}

}  // namespace

std::string credentials_description(const ClientCreds& creds)
{
    if (creds.dynamic_challenge())
        return "DynamicChallenge";
    if (!creds.response().empty())
        return "StaticChallenge";
    std::string text;
    if (!creds.username().empty())
        text = "Username";
    else if (!creds.session_user().empty())
        text = "UsernameSessionId";
    else
        text = "UsernameEmpty";
    text += '/';
    if (!creds.session_token().empty())
        text += "SessionID";
    else if (!creds.password().empty())
        text += "Password";
    else
        text += "PasswordEmpty";
    return text;
}

void write_client_auth(Buffer& buf, ClientCreds* creds, const ProtoConfig& config)
{
    if (!creds || config.relay_mode) {
        CRVN_LOG("Creds: None");
        ProtoContext::KeyContext::write_auth_string("", buf);
        ProtoContext::KeyContext::write_auth_string("", buf);
        return;
    }
    CRVN_LOG("Creds: " << credentials_description(*creds));
    // A password that "auth-nocache" cleared cannot be sent again; without a token the server would see
    // an empty password, so the attempt ends and asks for credentials instead.
    if (creds->session_token().empty() && creds->password_given() && creds->password().empty())
        throw ErrorCode(Error::NEED_CREDS, true, "missing password");

    const std::string user = creds->effective_username();
    ProtoContext::KeyContext::write_auth_string(user, buf);
    write_secret_auth_string(creds->effective_password(), buf);
    if (creds->session_user().empty())
        creds->set_session_user(creds->username());
    if (config.auth_nocache)
        creds->purge_user_pass();
}

}  // namespace corvane::ClientProto
