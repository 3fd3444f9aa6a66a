// The two long Markdown descriptions of the settings schemas.
#pragma once

#include <string_view>

namespace zorvane::schema {

std::string_view health_check_config_description();
std::string_view restart_config_description();

}  // namespace zorvane::schema
