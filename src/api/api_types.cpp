/*
 * Looks up and replaces headers on the plain request and response values, and fills in a response
 * as plain text, JSON or a logged error. Header names are compared case-insensitively throughout,
 * so Set and Header agree on which entries are the same header.
 */
#include "api/api_types.hpp"

#include "core/text.hpp"

namespace caldrix::api {
namespace {

template <typename Headers>
std::optional<std::string> Find(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    // Returns on the first match, so later values of a repeated header are ignored.
    if (text::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ApiRequest::Header(std::string_view name) const {
  return Find(headers, name);
}

std::optional<std::string> ApiResponse::Header(std::string_view name) const {
  return Find(headers, name);
}

void ApiResponse::Set(std::string_view name, std::string value) {
  // Removing every case variant before appending leaves the header exactly once, at the end of the
  // list.
  std::erase_if(headers, [&](const auto& h) { return text::EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void setCORSHeaders(ApiResponse& res) {
  res.Set("Access-Control-Allow-Origin", "*");
  res.Set("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
  res.Set("Access-Control-Allow-Headers", "Content-Type, x-csa-version");
}

void respondPlain(ApiResponse& res, int status, const std::string& message) {
  res.status = status;
  res.Set("Content-Type", kPlainText);
  // nosniff asks browsers not to reinterpret the plain text as some other content type.
  res.Set("X-Content-Type-Options", "nosniff");
  res.body = message + "\n";
}

void respondWithError(ApiResponse& res, const log::Logger& logger, const std::string& message,
                      const std::optional<Error>& error, int status) {
  if (error) {
    logger.Error(message, {{"error", *error}});
  } else {
    logger.Error(message);
  }
  respondPlain(res, status, message);
}

std::string EncodeSortedJson(const nlohmann::json& body) {
  // Output is compact with no indentation, and invalid UTF-8 in strings is replaced instead of
  // throwing. Keys come out sorted because nlohmann::json keeps objects in a std::map.
  const std::string raw = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  // The extra byte is for the trailing line feed; each escape still adds five bytes beyond this.
  out.reserve(raw.size() + 1);
  // These characters only occur inside strings in the dump, so replacing
  // them everywhere keeps the document valid.
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

void respondJson(ApiResponse& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.Set("Content-Type", "application/json");
  res.body = EncodeSortedJson(body);
}

}  // namespace caldrix::api
