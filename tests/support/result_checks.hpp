#pragma once

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace caldrix::testing {

// A flag result that holds `want`, with the error's text when it failed.
inline ::testing::AssertionResult Holds(const Result<bool>& r, bool want) {
  if (!r) return ::testing::AssertionFailure() << "error: " << r.error().Text();
  if (*r != want) return ::testing::AssertionFailure() << "got " << *r;
  return ::testing::AssertionSuccess();
}

}  // namespace caldrix::testing
