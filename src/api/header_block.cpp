/*
 * Finds where a raw HTTP header block ends, through its blank line, and whether any line in it is
 * continued by a folded line.
 */
#include "api/header_block.hpp"

namespace caldrix::api {

std::size_t HeaderBlockLength(std::string_view bytes) {
  const auto end = bytes.find("\r\n\r\n");
  return end == std::string_view::npos ? end : end + 4;
}

bool HasFoldedLine(std::string_view headerBlock) {
  return headerBlock.find("\r\n ") != std::string_view::npos ||
         headerBlock.find("\r\n\t") != std::string_view::npos;
}

}  // namespace caldrix::api
