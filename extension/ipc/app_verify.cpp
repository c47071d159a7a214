#include "extension/ipc/app_verify.hpp"

#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include <re2/re2.h>

#include "extension/ipc/helper_client.hpp"
#include "platform/foundation/base64.hpp"
#include "platform/foundation/unicode.hpp"
#include "platform/log/logger.hpp"

namespace {

const platform::log::Logger& logger()
{
    static const auto& log = platform::log::Logger::get("corvane.connect", "ne.dpc");
    return log;
}

constexpr std::string_view kStartMarker = "# CRVN_PORTWAY_APP_VERIFY_START";
constexpr std::string_view kStopMarker = "# CRVN_PORTWAY_APP_VERIFY_STOP";
constexpr std::string_view kAnswerPrefix = "UV_APPVER_";

// The text's lines: split at line feeds, a last part without one included (so a text ending in a line
// feed ends in an empty line), each without one trailing carriage return.
std::vector<std::string_view> linesOf(std::string_view text)
{
    std::vector<std::string_view> lines;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            return lines;
        at = end + 1;
    }
}

// The blanks of the cleaning expression's \s and \S.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Names that can be written into a directive as one word.
bool isUsableName(std::string_view name)
{
    if (name.empty())
        return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '"' || c == '\\' || c == '#' || c == ';')
            return false;
    }
    return true;
}

std::string directiveValue(std::string_view value)
{
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (const char c : value) {
        if (c == '\n' || c == '\r')
            continue;
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// ECMAScript's \s: RE2's own leaves out the vertical tab and the Unicode blanks.
constexpr std::string_view kBlankClassBody =
    "\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}";

// The pattern, written in ECMAScript syntax, in RE2's syntax; nullopt for the forms whose meaning
// differs and that cannot be rewritten. RE2 reads several forms that ECMAScript reads otherwise: an
// escaped letter without a meaning is that letter in ECMAScript (\Q, \E, \z, \A, \C, \p are RE2
// operators), "(?" opens only groups in ECMAScript (RE2's inline flags and named groups are refused),
// "[" inside a class is a plain character (RE2's "[:alpha:]"), "[]" matches nothing and "[^]" anything.
std::optional<std::string> toRE2Syntax(std::string_view pattern)
{
    // Escapes with a meaning of their own in ECMAScript; RE2 reads them alike or refuses them.
    constexpr std::string_view kMeaningful = "dDwWsSbBfnrtvcxu";
    std::string out;
    out.reserve(pattern.size() + 16);
    bool inClass = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char e = pattern[++i];
            const bool letter = (e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z');
            if (letter && kMeaningful.find(e) == std::string_view::npos) {
                out += e;
            } else if (e == 's') {
                out += inClass ? std::string(kBlankClassBody) : "[" + std::string(kBlankClassBody) + "]";
            } else if (e == 'S' && !inClass) {
                out += "[^" + std::string(kBlankClassBody) + "]";
            } else {
                out += c;
                out += e;
            }
            continue;
        }
        if (inClass) {
            if (c == ']')
                inClass = false;
            out += c == '[' ? std::string("\\[") : std::string(1, c);
            continue;
        }
        if (c == '[') {
            const std::string_view rest = pattern.substr(i + 1);
            if (rest.starts_with("]") || rest.starts_with("^]"))
                return std::nullopt;
            inClass = true;
            out += c;
            // A leading "^" belongs to the class's opening.
            if (rest.starts_with("^")) {
                out += '^';
                ++i;
            }
            continue;
        }
        if (c == '(' && pattern.substr(i + 1).starts_with("?") && !pattern.substr(i + 2).starts_with(":"))
            return std::nullopt;
        out += c;
    }
    return out;
}

// The rule's pattern as a case-insensitive expression; null when it is too long or does not compile.
std::unique_ptr<RE2> compile(const std::string& pattern)
{
    if (pattern.size() > kMaxAppVerifyPatternBytes)
        return nullptr;
    const auto translated = toRE2Syntax(pattern);
    if (!translated)
        return nullptr;
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    auto expression = std::make_unique<RE2>(*translated, options);
    if (!expression->ok())
        return nullptr;
    return expression;
}

}  // namespace

namespace app_verify {

bool isInjectedAnswer(std::string_view line)
{
    // ^\s*setenv\s+UV_APPVER_\S+.*$ over the whole line, where . takes any byte.
    std::size_t at = 0;
    while (at < line.size() && isBlank(line[at]))
        ++at;
    constexpr std::string_view kSetenv = "setenv";
    if (line.substr(at, kSetenv.size()) != kSetenv)
        return false;
    at += kSetenv.size();
    const std::size_t blanks = at;
    while (at < line.size() && isBlank(line[at]))
        ++at;
    if (at == blanks || line.substr(at, kAnswerPrefix.size()) != kAnswerPrefix)
        return false;
    at += kAnswerPrefix.size();
    return at < line.size() && !isBlank(line[at]);
}

std::string cleanProfile(const std::string& profile)
{
    const auto lines = linesOf(profile);
    bool injected = false;
    for (const auto line : lines)
        injected = injected || isInjectedAnswer(line);
    if (!injected)
        return profile;
    std::string base;
    base.reserve(profile.size());
    bool first = true;
    for (const auto line : lines) {
        if (isInjectedAnswer(line))
            continue;
        if (!first)
            base += '\n';
        base.append(line);
        first = false;
    }
    return base;
}

std::map<std::string, std::string> parseRules(std::string_view decoded)
{
    enum class Section { None, All, Mac, Other };
    Section section = Section::None;
    std::map<std::string, std::string> all, mac;
    for (const auto line : linesOf(decoded)) {
        if (!line.empty() && line.front() == '#')
            continue;
        if (line == "['all']") {
            section = Section::All;
        } else if (line == "['mac']") {
            section = Section::Mac;
        } else if (line == "['win']" || line == "['linux']") {
            section = Section::Other;
        } else if (section == Section::All || section == Section::Mac) {
            const std::size_t equals = line.find('=');
            if (equals == std::string_view::npos)
                continue;
            const std::string_view name = line.substr(0, equals);
            if (!isUsableName(name))
                continue;
            (section == Section::All ? all : mac)[std::string(name)] = std::string(line.substr(equals + 1));
        }
    }
    for (auto& [name, pattern] : mac)
        all[name] = std::move(pattern);
    return all;
}

std::map<std::string, std::string> blockRules(const std::string& profile, bool* decodeFailed)
{
    if (decodeFailed)
        *decodeFailed = false;
    const auto lines = linesOf(profile);
    std::optional<std::size_t> start;
    std::optional<std::size_t> stop;
    for (std::size_t i = 0; i < lines.size() && !stop; ++i) {
        if (lines[i] == kStartMarker)
            start = i;
        else if (lines[i] == kStopMarker)
            stop = i;
    }
    if (!start || !stop)
        return {};
    std::string encoded;
    for (std::size_t i = *start + 1; i < *stop; ++i)
        if (lines[i].size() > 2)
            encoded.append(lines[i].substr(2));
    if (encoded.empty())
        return {};
    const auto decoded = platform::foundation::base64Decode(encoded, platform::foundation::Base64Mode::IgnoreUnknown);
    if (!decoded || decoded->empty() || !platform::foundation::isValidUTF8(decoded->view())) {
        if (decodeFailed)
            *decodeFailed = true;
        return {};
    }
    return parseRules(decoded->view());
}

std::optional<bool> searchIgnoringCase(const std::string& pattern, std::string_view key)
{
    const auto expression = compile(pattern);
    if (!expression)
        return std::nullopt;
    return RE2::PartialMatch(key, *expression);
}

std::string evaluateRule(const std::string& pattern, const std::map<std::string, std::string>& apps)
{
    const auto expression = compile(pattern);
    if (!expression)
        return "ERR_REGEX";
    const std::string* found = nullptr;
    for (const auto& [key, value] : apps) {
        if (!RE2::PartialMatch(key, *expression))
            continue;
        if (found)
            return "ERR_MANY_FOUND";
        found = &value;
    }
    return found ? *found : std::string("ERR_NOT_FOUND");
}

std::map<std::string, std::string> parseAppList(std::string_view answer)
{
    Json::Value root;
    std::string errors;
    if (!parseJson(answer, root, errors))
        throw std::runtime_error("list-apps reply parse failed: " + errors);
    std::map<std::string, std::string> apps;
    constexpr std::string_view kList = "list";
    const Json::Value* list = root.isObject() ? root.find(kList.data(), kList.data() + kList.size()) : nullptr;
    if (!list || !list->isObject())
        return apps;
    for (auto it = list->begin(); it != list->end(); ++it) {
        // Numbers, booleans and null read as text; an array or object does not.
        if (it->isArray() || it->isObject())
            throw std::runtime_error("list-apps reply: value of " + it.name() + " is not text");
        apps[it.name()] = it->asString();
    }
    return apps;
}

std::string directives(const std::map<std::string, std::string>& rules, const std::map<std::string, std::string>& apps)
{
    std::string out;
    for (const auto& [name, pattern] : rules) {
        out += "\nsetenv ";
        out += kAnswerPrefix;
        out += name;
        out += ' ';
        out += directiveValue(evaluateRule(pattern, apps));
    }
    return out;
}

}  // namespace app_verify

std::string processAppVerifyBlock(const std::string& profile)
{
    std::string base = app_verify::cleanProfile(profile);
    try {
        bool decodeFailed = false;
        const auto rules = app_verify::blockRules(profile, &decodeFailed);
        if (decodeFailed)
            logger().error("[AppVerify] app-verify block failed to base64-decode");
        if (rules.empty())
            return base;

        std::map<std::string, std::string> apps;
        try {
            const std::string answer = callHelperService(
                [](CRVNHelperXPCProtocol& helper, HelperCompletion completion) {
                    helper.listInstalledAppsWithReply(std::move(completion));
                },
                kAppVerifyHelperTimeout);
            apps = app_verify::parseAppList(answer);
        } catch (const std::exception& e) {
            logger().error("[AppVerify] list-apps dial failed: %{public}s \xe2\x80\x94 proceeding without UV_APPVER",
                           e.what());
            return base;
        }
        base += app_verify::directives(rules, apps);
        logger().log("[AppVerify] computed %lu UV_APPVER var(s) from %lu installed app(s)",
                     static_cast<unsigned long>(rules.size()), static_cast<unsigned long>(apps.size()));
        return base;
    } catch (const std::exception& e) {
        // Nothing here may cost the connection: the cleaned profile goes on without answers.
        logger().error("[AppVerify] app-verify processing failed: %{public}s", e.what());
        return base;
    }
}
