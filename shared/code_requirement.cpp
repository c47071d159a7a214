#include "shared/code_requirement.hpp"

namespace crvn_shared {

std::string requirementText(std::string_view identifier)
{
    std::string text = "anchor apple generic and certificate leaf[subject.OU] = \"";
    text += kTeamId;
    text += "\" and identifier \"";
    text += identifier;
    text += '"';
    return text;
}

}  // namespace crvn_shared
