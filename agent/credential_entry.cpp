/*
 * Turns the JSON text of a credential entry into a map of named members and back, and weighs an
 * entry by its bytes. Reading goes through a jsoncpp tree: each string is copied into a member,
 * then the tree's own strings are overwritten whatever the outcome. Writing builds the text by
 * hand in a SecretString, so the secrets pass through no JSON writer. A member that is neither a
 * string nor a 64-bit integer stays in the map as Other until the next write leaves it out.
 */
#include "agent/credential_entry.hpp"

#include <json/json.h>
#include <openssl/crypto.h>

#include "shared/json_text.hpp"

namespace companion {

namespace {

// jsoncpp keeps its own copies of the strings it parsed; wipe them before the tree goes.
void wipeStrings(Json::Value& value)
{
    if (value.isString()) {
        // getString hands out pointers into the value's own buffer; asString would return a fresh
        // copy, and wiping that would leave the original in memory.
        const char* begin = nullptr;
        const char* end = nullptr;
        if (value.getString(&begin, &end) && end > begin)
            OPENSSL_cleanse(const_cast<char*>(begin), static_cast<std::size_t>(end - begin));
        return;
    }
    if (value.isArray() || value.isObject()) {
        for (auto& child : value)
            wipeStrings(child);
    }
}

CredentialMember memberFrom(const Json::Value& value)
{
    CredentialMember member;
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        // The pointer pair carries the length, so a string with a NUL inside is copied whole and
        // not cut at it.
        value.getString(&begin, &end);
        member.kind = CredentialMember::Kind::String;
        member.text.assign(std::string_view(begin, static_cast<std::size_t>(end - begin)));
    } else if (value.isInt64()) {
        // Integers and reals without a fraction that fit in 64 signed bits; anything else is left out
        // when the entry is written again.
        member.kind = CredentialMember::Kind::Integer;
        member.number = value.asInt64();
    }
    return member;
}

void appendQuoted(corvane::SecretString& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and pass for a control
        // character below; as unsigned it is copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\r':
            out.append("\\r");
            break;
        default:
            if (byte < 0x20) {
                const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xf]};
                out.append(std::string_view(escape, sizeof escape));
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

}  // namespace

std::optional<CredentialEntry> parseCredentialEntry(std::string_view text)
{
    // A profile with no stored item arrives here as empty text; it has to differ from nullopt,
    // which callers treat as corruption.
    if (text.empty())
        return CredentialEntry{};
    Json::Value root;
    std::string errors;
    std::optional<CredentialEntry> entry;
    if (parseJson(text, root, errors) && root.isObject()) {
        entry.emplace();
        for (auto it = root.begin(); it != root.end(); ++it)
            (*entry)[it.name()] = memberFrom(*it);
    }
    // Runs after a failed parse or a root of the wrong type too, since the tree may already hold
    // strings by then.
    wipeStrings(root);
    return entry;
}

corvane::SecretString serializeCredentialEntry(const CredentialEntry& entry)
{
    corvane::SecretString out;
    out.push_back('{');
    bool first = true;
    for (const auto& [name, member] : entry) {
        if (member.kind == CredentialMember::Kind::Other)
            continue;
        // The comma depends on what was written and not on the position: an Other member skipped
        // at the front leaves `first` true, so no stray comma appears.
        if (!first)
            out.push_back(',');
        first = false;
        appendQuoted(out, name);
        out.push_back(':');
        if (member.kind == CredentialMember::Kind::String)
            appendQuoted(out, member.text.view());
        else
            out.append(std::to_string(member.number));
    }
    out.push_back('}');
    return out;
}

std::size_t credentialEntryTotal(const CredentialEntry& entry)
{
    // A member "user" holding "bob" weighs 4 + 3 = 7, and an integer named "n" weighs 1 + 16 = 17.
    // Quotes, escapes and separators are not counted, so the written text is longer than the
    // total.
    constexpr std::size_t kNonStringWeight = 16;
    std::size_t total = 0;
    for (const auto& [name, member] : entry)
        total += name.size() + (member.kind == CredentialMember::Kind::String ? member.text.size() : kNonStringWeight);
    return total;
}

}  // namespace companion
