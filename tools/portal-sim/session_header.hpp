#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sim_config.hpp"

namespace caldrix::portalsim {

// Every tunnel session starts with this many bytes: the key, zero-filled.
inline constexpr std::size_t kSessionHeaderSize = 512;

// The key a header carries: everything before its trailing zero fill.
std::string SessionKey(std::string_view header);

// The route for `key`; null for an empty or unknown key, so an all-zero
// header never matches a route configured without a key.
const TunnelRoute* FindRoute(const std::vector<TunnelRoute>& routes, std::string_view key);

}  // namespace caldrix::portalsim
