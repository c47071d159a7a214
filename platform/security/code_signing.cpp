/*
 * Compiles requirement text into a team and identifier pair, and checks running processes, named
 * by audit tokens, against it. A caller either turns a token into a code object first and checks
 * that object later, or passes the token straight in; both ways end in satisfies(), which asks the
 * code identity source in force who the process is and compares the answer. The objects hold only
 * the parsed pair or the token, never a verdict, so each check asks the source anew.
 */
#include "platform/security/code_signing.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "platform/security/code_identity.hpp"
#include "platform/security/objects.hpp"

namespace platform::security {

using foundation::CFTypeID;

namespace {

class RequirementObject : public foundation::CFObject {
public:
    explicit RequirementObject(CodeIdentity identity) : identity(std::move(identity)) {}
    CFTypeID typeID() const override { return SecRequirementGetTypeID(); }
    const CodeIdentity identity;
};

// Keeps the token rather than an identity, so a process that has gone since the object was made is
// still refused when it is checked.
class CodeObject : public foundation::CFObject {
public:
    explicit CodeObject(const xpc::AuditToken& token) : token(token) {}
    CFTypeID typeID() const override { return SecCodeGetTypeID(); }
    const xpc::AuditToken token;
};

// The text is a view into the string being parsed and must not outlive it. `quoted` keeps a quoted
// "and" from passing for the keyword, and a bare word from passing for a value.
struct Token {
    bool quoted;
    std::string_view text;
};

// Words separated by blanks, and double-quoted strings (no escapes, no control characters inside).
bool tokenize(std::string_view text, std::vector<Token>& tokens)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++at;
        } else if (c == '"') {
            const std::size_t end = text.find('"', at + 1);
            if (end == std::string_view::npos)
                return false;
            // For "TEAM" with its quotes at 0 and 5, this takes the 4 characters from 1.
            const std::string_view inside = text.substr(at + 1, end - at - 1);
            // The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative and
            // being refused as control characters.
            for (const char i : inside)
                if (static_cast<unsigned char>(i) < 0x20 || i == '\\')
                    return false;
            tokens.push_back({true, inside});
            at = end + 1;
        } else {
            // A word also ends at a quote, but not at '=': `leaf[subject.OU]="TEAM"` gives the
            // word `leaf[subject.OU]=` and then TEAM, one token short of the form, so that
            // spelling is refused.
            std::size_t end = at;
            while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' &&
                   text[end] != '\r' && text[end] != '"')
                ++end;
            tokens.push_back({false, text.substr(at, end - at)});
            at = end;
        }
    }
    return true;
}

bool parseRequirement(std::string_view text, CodeIdentity& identity)
{
    std::vector<Token> tokens;
    if (!tokenize(text, tokens))
        return false;
    // nullptr marks the two quoted values: the team, then the identifier.
    static const std::vector<const char*> form = {"anchor", "apple", "generic", "and", "certificate", "leaf[subject.OU]",
                                                  "=", nullptr, "and", "identifier", nullptr};
    // Equal counts make tokens[i] valid throughout the loop below and refuse anything trailing the
    // form.
    if (tokens.size() != form.size())
        return false;
    std::vector<std::string_view> values;
    for (std::size_t i = 0; i < form.size(); ++i) {
        if (form[i] == nullptr) {
            if (!tokens[i].quoted || tokens[i].text.empty())
                return false;
            values.push_back(tokens[i].text);
        } else if (tokens[i].quoted || tokens[i].text != form[i]) {
            return false;
        }
    }
    // Copied, because the views point into the caller's text.
    identity = CodeIdentity{std::string(values[0]), std::string(values[1])};
    return true;
}

// A null requirement accepts any program the source can identify, so callers must refuse a bad
// reference before it turns into null here.
OSStatus satisfies(const xpc::AuditToken& token, const RequirementObject* requirement, std::string_view systemService)
{
    CodeIdentity identity;
    if (const OSStatus status = codeIdentitySource()->identify(token, identity, systemService); status != errSecSuccess)
        return status;
    // Both parts must match exactly, case included: the right team with another identifier still
    // fails.
    if (requirement && (identity.team != requirement->identity.team || identity.identifier != requirement->identity.identifier))
        return errSecCSReqFailed;
    return errSecSuccess;
}

}  // namespace

const foundation::CFStringRef kSecGuestAttributeAudit = CRVN_CFSTR("audit");

CFTypeID SecRequirementGetTypeID()
{
    // Registered once, on the first call, even when threads race for it, so all objects of the
    // type report one id.
    static const CFTypeID id = foundation::CFRegisterTypeID();
    return id;
}

CFTypeID SecCodeGetTypeID()
{
    static const CFTypeID id = foundation::CFRegisterTypeID();
    return id;
}

OSStatus SecRequirementCreateWithString(foundation::CFStringRef text, SecCSFlags, SecRequirementRef* requirement)
{
    if (requirement == nullptr || foundation::CFGetTypeID(text) != foundation::CFStringGetTypeID())
        return errSecCSInvalidObjectRef;
    *requirement = nullptr;
    CodeIdentity identity;
    if (!parseRequirement(foundation::stringFromCF(text), identity))
        return errSecCSReqInvalid;
    *requirement = foundation::CFObject::ref<SecRequirementRef>(new RequirementObject(std::move(identity)));
    return errSecSuccess;
}

OSStatus SecCodeCopyGuestWithAttributes(SecCodeRef host, foundation::CFDictionaryRef attributes, SecCSFlags, SecCodeRef* guest)
{
    if (guest == nullptr)
        return errSecCSInvalidObjectRef;
    *guest = nullptr;
    if (host != nullptr || attributes == nullptr || foundation::CFGetTypeID(attributes) != foundation::CFDictionaryGetTypeID())
        return errSecCSInvalidObjectRef;
    const void* value = foundation::CFDictionaryGetValue(attributes, kSecGuestAttributeAudit);
    // A second attribute is refused, not ignored, so a caller never believes that it narrowed the
    // search.
    if (value == nullptr || foundation::CFDictionaryGetCount(attributes) != 1)
        return errSecCSUnsupportedGuestAttributes;
    const auto data = static_cast<foundation::CFDataRef>(value);
    // The type is tested first, since the cast above proves nothing and the length may only be
    // asked of data.
    if (foundation::CFGetTypeID(data) != foundation::CFDataGetTypeID() ||
        foundation::CFDataGetLength(data) != static_cast<foundation::CFIndex>(xpc::AuditToken::kSize))
        return errSecCSInvalidAttributeValues;
    const xpc::AuditToken token = xpc::AuditToken::fromBytes(foundation::CFDataGetBytePtr(data));
    // Only establishes that the process still runs; which program it is stays unasked until the
    // validity check.
    if (const OSStatus status = codeIdentitySource()->locate(token); status != errSecSuccess)
        return status;
    *guest = foundation::CFObject::ref<SecCodeRef>(new CodeObject(token));
    return errSecSuccess;
}

OSStatus SecCodeCheckValidity(SecCodeRef code, SecCSFlags, SecRequirementRef requirement)
{
    const auto* c = detail::objectAs<CodeObject>(code);
    // Without the requirement test, an object of another type would convert to null and be taken
    // for no requirement at all.
    if (!c || (requirement && !detail::objectAs<RequirementObject>(requirement)))
        return errSecCSInvalidObjectRef;
    // The empty service means that a process whose program link is hidden cannot be known by its
    // service name here; checkAuditToken() can pass one.
    return satisfies(c->token, detail::objectAs<RequirementObject>(requirement), {});
}

OSStatus checkAuditToken(const xpc::AuditToken& token, SecRequirementRef requirement, std::string_view systemService)
{
    // Refused for the same reason as in SecCodeCheckValidity(): a failed conversion must not widen
    // the check to any registered program.
    if (requirement && !detail::objectAs<RequirementObject>(requirement))
        return errSecCSInvalidObjectRef;
    // Identifying the program checks that the token's process still runs, as locating it would: a
    // separate look first would only read the same start time once more.
    return satisfies(token, detail::objectAs<RequirementObject>(requirement), systemService);
}

}  // namespace platform::security
