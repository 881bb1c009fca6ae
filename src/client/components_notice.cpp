/*
 * Returns the third-party components notice as one text, built once and shared by every caller.
 */
#include "client/app.hpp"

namespace caldrix::client {

// The function-local static is built on the first call, and the language makes that first build
// thread-safe. Each call then returns a reference to that same text, so no copy is made. Lines end
// in CRLF, and the last line has no line ending.
const std::string& ComponentsNotice() {
  // Lists what the program really links; kept in step with the build.
  static const std::string kNotice =
      "THIRD PARTY COMPONENTS NOTICE\r\n"
      "=============================\r\n"
      "\r\n"
      "This application uses the following open-source components:\r\n"
      "\r\n"
      "\xE2\x80\xA2 Boost C++ Libraries (Asio, Beast, System)\r\n"
      "  License: Boost Software License 1.0\r\n"
      "  Copyright \xC2\xA9 Boost contributors\r\n"
      "  Source: https://www.boost.org/\r\n"
      "  License text: https://www.boost.org/LICENSE_1_0.txt\r\n"
      "\r\n"
      "\xE2\x80\xA2 OpenSSL\r\n"
      "  License: Apache License 2.0\r\n"
      "  Copyright \xC2\xA9 The OpenSSL Project Authors\r\n"
      "  Source: https://www.openssl.org/\r\n"
      "  License text: https://www.openssl.org/source/license.html\r\n"
      "\r\n"
      "\xE2\x80\xA2 JSON for Modern C++ (nlohmann/json)\r\n"
      "  License: MIT License\r\n"
      "  Copyright \xC2\xA9 Niels Lohmann\r\n"
      "  Source: https://github.com/nlohmann/json\r\n"
      "  License text: https://github.com/nlohmann/json/blob/develop/LICENSE.MIT\r\n"
      "\r\n"
      "\xE2\x80\xA2 GNU C++ Library (libstdc++)\r\n"
      "  License: GNU GPLv3 with GCC Runtime Library Exception\r\n"
      "  Source: https://gcc.gnu.org/\r\n"
      "  License text: https://www.gnu.org/licenses/gcc-exception-3.1.html\r\n"
      "\r\n"
      "Further modules:\r\n"
      "boost/asio, https://www.boost.org/LICENSE_1_0.txt, BSL-1.0\r\n"
      "boost/beast, https://www.boost.org/LICENSE_1_0.txt, BSL-1.0\r\n"
      "openssl/libssl, https://www.openssl.org/source/license.html, Apache-2.0\r\n"
      "nlohmann/json, https://github.com/nlohmann/json/blob/develop/LICENSE.MIT, MIT\r\n"
      "\r\n"
      "All trademarks and copyrights belong to their respective owners.";
  return kNotice;
}

}  // namespace caldrix::client
