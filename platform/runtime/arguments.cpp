/*
 * Answers a command line that is a lone help or version request and refuses any other that is not
 * empty. Text goes to the streams the caller passes, and the caller ends the program with the
 * returned status; nothing here exits.
 */
#include "platform/runtime/arguments.hpp"

#include <algorithm>

#include "platform/foundation/bundle.hpp"

namespace platform::runtime {

bool isHelpArgument(std::string_view argument)
{
    return argument == "--help" || argument == "-h";
}

bool isVersionArgument(std::string_view argument)
{
    return argument == "--version";
}

std::string versionLine(std::string_view program)
{
    const auto bundle = foundation::Bundle::main();
    // A key that is missing or not a string reads as "?": program "tool" at version 1.2 without a
    // build gives "tool 1.2 (?)".
    const auto text = [&](std::string_view key) {
        const auto* value = bundle.objectForInfoDictionaryKey(key);
        return value && value->asString() ? *value->asString() : std::string("?");
    };
    return std::string(program) + " " + text("CFBundleShortVersionString") + " (" + text("CFBundleVersion") + ")\n";
}

std::optional<int> answerCommonArguments(std::string_view program, const std::vector<std::string>& arguments,
                                         std::string_view usage, std::ostream& out, std::ostream& err)
{
    if (arguments.empty())
        return std::nullopt;
    if (arguments.size() == 1 && isHelpArgument(arguments[0])) {
        out << usage;
        return 0;
    }
    if (arguments.size() == 1 && isVersionArgument(arguments[0])) {
        out << versionLine(program);
        return 0;
    }
    // Finds the first argument that is neither request: "--help x" blames x, while "--help
    // --version" has none and gets the other message.
    const auto unknown = std::find_if(arguments.begin(), arguments.end(),
                                      [](const std::string& a) { return !isHelpArgument(a) && !isVersionArgument(a); });
    err << program << ": ";
    if (unknown != arguments.end())
        err << "unknown argument " << *unknown << "\n";
    else
        err << "--help and --version stand alone\n";
    err << usage;
    return kExitUsage;
}

}  // namespace platform::runtime
