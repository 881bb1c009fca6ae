#pragma once

#include <cstddef>
#include <string_view>

namespace caldrix::api {

// The length of the header block at the start of `bytes`, through the empty
// line that ends it; npos while that line has not arrived.
std::size_t HeaderBlockLength(std::string_view bytes);

// True when a header line goes on in the next line (obs-fold: a line that
// starts with a space or a tab). The parser joins such lines into one
// value, so only the raw block shows them.
bool HasFoldedLine(std::string_view headerBlock);

}  // namespace caldrix::api
