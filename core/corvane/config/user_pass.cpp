/*
 * Turns a credentials directive into at most two appended secrets, checking the directive's shape
 * before reading its argument.
 */
#include "core/corvane/config/user_pass.hpp"

#include <string>

#include "core/corvane/foundation/split_lines.hpp"

namespace corvane::UserPass {

bool parse(OptionList& options, std::string_view name, std::vector<SecretString>* user_pass)
{
    const Option* o = options.get_ptr(name);
    if (!o)
        return false;
    // size() counts the directive name too, so 1 is the bare directive and 2 means one argument.
    if (o->size() == 1)
        return true;
    if (o->size() > 2)
        throw creds_error(std::string(name) + " : credentials option incorrectly specified");
    o->validate_arg(1, MAX_CREDS_LEN | Option::MULTILINE);
    if (user_pass) {
        SplitLinesType lines(o->ref(1), MAX_CREDS_LEN);
        for (int i = 0; i < 2 && lines.next_line(); ++i) {
            user_pass->emplace_back(lines.checked_line());
        }
    }
    return true;
}

}  // namespace corvane::UserPass
