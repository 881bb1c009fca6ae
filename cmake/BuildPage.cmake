# Builds the page with Vite into OUT_DIR and turns every file there into one
# generated C++ source (OUT_CPP) that the window serves from memory.
# Called as: cmake -DFRONTEND=... -DOUT_DIR=... -DOUT_CPP=... -DNPM=... -P BuildPage.cmake
cmake_policy(SET CMP0057 NEW)
foreach(var FRONTEND OUT_DIR OUT_CPP NPM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "BuildPage.cmake: ${var} is not set")
  endif()
endforeach()

# node_modules is installed once per lock file (the same stamp as
# scripts/test-frontend uses).
file(SHA256 "${FRONTEND}/package-lock.json" lock_hash)
set(stamp "${FRONTEND}/node_modules/.installed-lock.sha256")
set(installed "")
if(EXISTS "${stamp}")
  file(READ "${stamp}" installed)
  string(STRIP "${installed}" installed)
endif()
if(NOT installed STREQUAL lock_hash)
  message(STATUS "page: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "page: npm ci failed (${rc})")
  endif()
  file(WRITE "${stamp}" "${lock_hash}\n")
endif()

# Each build tree gets its own copy, so two presets never write the same folder.
execute_process(COMMAND "${NPM}" exec --no -- vite build --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
                WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "page: vite build failed (${rc})")
endif()

file(GLOB_RECURSE files RELATIVE "${OUT_DIR}" "${OUT_DIR}/*")
list(SORT files)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "page: ${OUT_DIR}/index.html was not built")
endif()

set(arrays "")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  file(READ "${OUT_DIR}/${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "alignas(8) const unsigned char kData${i}[] = {${bytes}0x00};\n")
  string(APPEND table "    {\"${f}\", {reinterpret_cast<const char*>(kData${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE "${OUT_CPP}.tmp"
"// Generated from the built page; do not edit.
#include \"shell/page_assets.hpp\"

namespace caldrix::shell {
namespace {
${arrays}
const PageAsset kAssets[] = {
${table}};
}  // namespace

std::span<const PageAsset> PageAssets() { return kAssets; }

}  // namespace caldrix::shell
")
file(COPY_FILE "${OUT_CPP}.tmp" "${OUT_CPP}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT_CPP}.tmp")
