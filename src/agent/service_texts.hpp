#pragma once

// The agent's unit and polkit rule as the package ships them (one source:
// packaging/). The unit is a template: @CALDRIX_AGENT_EXEC@ stands for the
// quoted executable and @CALDRIX_AGENT_ARGS@ for the extra `run` arguments.

#include <string_view>

namespace caldrix::agent {

inline constexpr std::string_view kExecPlaceholder = "@CALDRIX_AGENT_EXEC@";
inline constexpr std::string_view kArgsPlaceholder = "@CALDRIX_AGENT_ARGS@";

std::string_view UnitTemplate();
std::string_view PolkitRuleText();

}  // namespace caldrix::agent
