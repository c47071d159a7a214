// The provider's configuration readers on hostile input. The bytes, read as JSON, become both the
// provider configuration and the start options (a "crvn_profile_body" text becomes data, as the start
// hands it over), and every reader of them runs: the start's questions, the configuration builder, the
// credential inputs and the park decision. The raw bytes also go to the CA digest, the external-key
// alias and certificate-marker tests and the server-lock test. Nothing may crash, and only the digest
// may throw, with one of its own texts.
#include <json/json.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "extension/provider/app_control.hpp"
#include "extension/provider/credential_holders.hpp"
#include "extension/provider/credential_inputs.hpp"
#include "extension/provider/external_key_alias.hpp"
#include "extension/provider/tunnel_config.hpp"
#include "shared/json_text.hpp"

namespace {

using platform::foundation::Array;
using platform::foundation::Data;
using platform::foundation::Dictionary;
using platform::foundation::Value;

Value toValue(const Json::Value& j, std::string_view key = {})
{
    switch (j.type()) {
    case Json::nullValue:
        return Value();
    case Json::intValue:
        return Value(static_cast<std::int64_t>(j.asInt64()));
    case Json::uintValue: {
        const auto u = j.asLargestUInt();
        return u > static_cast<std::uint64_t>(INT64_MAX) ? Value(static_cast<double>(u))
                                                         : Value(static_cast<std::int64_t>(u));
    }
    case Json::realValue:
        return Value(j.asDouble());
    case Json::stringValue:
        if (key == "crvn_profile_body")
            return Value(Data::fromString(j.asString()));
        return Value(j.asString());
    case Json::booleanValue:
        return Value(j.asBool());
    case Json::arrayValue: {
        Array a;
        for (const auto& e : j)
            a.push_back(toValue(e));
        return Value(std::move(a));
    }
    case Json::objectValue: {
        Dictionary d;
        for (const auto& name : j.getMemberNames())
            d.set(name, toValue(j[name], name));
        return Value(std::move(d));
    }
    }
    return Value();
}

void digestOnly(const std::string& text)
{
    try {
        caCertificateDigest(text);
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        if (what != "Failed to allocate BIO" && what != "Failed to parse PEM" && what != "Failed to digest certificate")
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    digestOnly(bytes);
    isPinnedCaCertificate(bytes, {std::string(64, 'A')});
    isKnownAppControlProtocol(bytes);
    classifyPkiAlias(bytes);
    tokenKeyIdFromAlias(bytes);
    isPemCertificate(bytes);
    corvane::ClientAPI::EvalResult locked;
    locked.message = bytes;
    isServerLockedEval(locked);

    Json::Value json;
    std::string errors;
    // The settings arrive as a dictionary, never as JSON: input the reader refuses stands for no
    // settings at all.
    if (!parseJson(bytes, json, errors) || !json.isObject())
        return 0;
    const Value value = toValue(json);
    TunnelConfig::Protocol protocol;
    protocol.providerConfiguration = *value.asDictionary();
    const TunnelConfig::Options options = *value.asDictionary();

    TunnelConfig::needsExternalPkiCert(protocol);
    TunnelConfig::captivePortalDetectionFromProtocol(protocol);
    TunnelConfig::basicAuthProxyBlockedFromProtocol(protocol, options);
    const auto config = TunnelConfig::loadFromProtocol(protocol, options, {std::string(64, 'A')});
    const auto eval = corvane::ClientAPI::StaticServices::evaluate_config(TunnelConfig::staticServices(), config);
    isServerLockedEval(eval);

    CredentialInputs inputs;
    readCredentialInputs(inputs.creds, options, eval);
    evaluatePreconnect(inputs.creds, eval, options, json.isMember("serverLocked"));
    CRVNProvideCredsCommand command;
    // The command comes over IPC with a string there; any other JSON value stands for a command without one.
    const Json::Value proxyUsername = json.get("crvn_proxy_username", Json::Value());
    if (proxyUsername.isString())
        command.proxyUsername = proxyUsername.asString();
    command.response = std::string(inputs.creds.username);
    command.challengeCookie = bytes.substr(0, 64);
    CredentialSession session;
    session.set(inputs.creds.username, inputs.creds.password.view());
    const auto [user, password] = session.update_and_get(bytes.substr(0, 8), "");
    mergeProvideCredsCommand(inputs.creds, command, user.view(), password.view());
    DynamicChallengeCache cache;
    cache.store(inputs.creds.dynamic_challenge_cookie.view());
    attachCachedChallengeCookie(inputs.creds, cache.take().view());
    evaluatePreconnect(inputs.creds, eval, options, false);
    session.wipe();
    cache.clear();
    return 0;
}
