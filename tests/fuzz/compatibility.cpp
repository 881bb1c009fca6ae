// The compatibility service's reply and the version texts compared with its
// bounds: the reply decodes or fails cleanly, and the comparison is a total
// order (reflexive, antisymmetric, transitive) whatever the texts hold.
#include <array>
#include <string>

#include "api/compatibility.hpp"
#include "api/version.hpp"
#include "fuzz_check.hpp"

namespace {

using caldrix::fuzz::Require;
namespace api = caldrix::api;

void Versions(std::string_view in) {
  std::array<std::string_view, 3> v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto nul = in.find('\0');
    v[i] = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  for (const auto a : v) {
    Require(api::compareVersions(a, a) == 0);
    for (const auto b : v) {
      const int ab = api::compareVersions(a, b);
      Require(ab >= -1 && ab <= 1 && ab == -api::compareVersions(b, a));
      for (const auto c : v) {
        if (ab <= 0 && api::compareVersions(b, c) <= 0) Require(api::compareVersions(a, c) <= 0);
      }
    }
  }
  Require(api::isVersionInRange(v[0], v[1], v[2]) ==
          (api::compareVersions(v[1], v[0]) <= 0 && api::compareVersions(v[0], v[2]) <= 0));
  // The version is one path segment of the lookup's address.
  const std::string seg = api::EscapePathSegment(v[0]);
  Require(seg.find_first_of("/?# ") == std::string::npos);
  Require(seg != "." && seg != "..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = caldrix::fuzz::AsText(data, size);
  if (auto r = api::DecodeCompatibilityResponse(in)) {
    (void)api::isVersionInRange("3.0.2", r->Min, r->Max);
  }
  Versions(in);
  return 0;
}
