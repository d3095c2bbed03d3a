// The page that stands for a directory, in a file tree and in an archive alike.
#pragma once

#include <string_view>

namespace server {

inline constexpr std::string_view kIndexPage = "index.html";

}  // namespace server
