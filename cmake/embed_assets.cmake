# Script mode: cmake -DBROTLI=... -DASSET_ROOT=... -DPAGES=a;b -DICON=...
#   -DORIGIN_FILE=... -DWORK_DIR=... -DOUTPUT=... -P embed_assets.cmake
#
# For every page: put the service origin in place of @VAXO_SERVICE_ORIGIN@,
# take the SHA-256 of every inline script as a policy hash source, compress the
# page with brotli, and write it all as a C++ table. The icon is embedded as is.

cmake_minimum_required(VERSION 3.25)

set(BASE64_ALPHABET "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")

# Base64 (with padding) of the bytes that a hex text spells.
function(hex_to_base64 hex out_var)
  string(LENGTH "${hex}" hex_len)
  set(result "")
  set(pos 0)
  while(pos LESS hex_len)
    math(EXPR remaining "${hex_len} - ${pos}")
    if(remaining GREATER_EQUAL 6)
      set(take 6)
    else()
      set(take ${remaining})
    endif()
    string(SUBSTRING "${hex}" ${pos} ${take} group)
    math(EXPR bytes "${take} / 2")
    # Pad the group to three bytes.
    if(bytes EQUAL 1)
      set(group "${group}0000")
    elseif(bytes EQUAL 2)
      set(group "${group}00")
    endif()
    math(EXPR value "0x${group}")
    math(EXPR s0 "(${value} >> 18) & 63")
    math(EXPR s1 "(${value} >> 12) & 63")
    math(EXPR s2 "(${value} >> 6) & 63")
    math(EXPR s3 "${value} & 63")
    string(SUBSTRING "${BASE64_ALPHABET}" ${s0} 1 c0)
    string(SUBSTRING "${BASE64_ALPHABET}" ${s1} 1 c1)
    string(SUBSTRING "${BASE64_ALPHABET}" ${s2} 1 c2)
    string(SUBSTRING "${BASE64_ALPHABET}" ${s3} 1 c3)
    if(bytes EQUAL 1)
      string(APPEND result "${c0}${c1}==")
    elseif(bytes EQUAL 2)
      string(APPEND result "${c0}${c1}${c2}=")
    else()
      string(APPEND result "${c0}${c1}${c2}${c3}")
    endif()
    math(EXPR pos "${pos} + ${take}")
  endwhile()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

# The bytes of a file as the body of a C++ initializer list, 16 to a line.
function(file_to_cxx_bytes path out_var)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x..," 16 sixteen)
  string(REGEX REPLACE "(${sixteen})" "\\1\n" bytes "${bytes}")
  set(${out_var} "${bytes}" PARENT_SCOPE)
endfunction()

file(READ "${ORIGIN_FILE}" origin)
string(STRIP "${origin}" origin)
if(NOT origin MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
  message(FATAL_ERROR "not a plain https origin: '${origin}'")
endif()

file(MAKE_DIRECTORY "${WORK_DIR}")

set(asset_defs "")
set(asset_rows "")
set(digest_rows "")
set(index 0)
foreach(page IN LISTS PAGES)
  file(RELATIVE_PATH rel "${ASSET_ROOT}" "${page}")
  file(READ "${page}" text)
  string(REPLACE "@VAXO_SERVICE_ORIGIN@" "${origin}" text "${text}")

  # Every inline script: the exact text between "<script>" and "</script>".
  set(rest "${text}")
  while(TRUE)
    string(FIND "${rest}" "<script>" open)
    if(open LESS 0)
      break()
    endif()
    math(EXPR body_start "${open} + 8")
    string(SUBSTRING "${rest}" ${body_start} -1 rest)
    string(FIND "${rest}" "</script>" close)
    if(close LESS 0)
      message(FATAL_ERROR "${rel}: <script> without </script>")
    endif()
    string(SUBSTRING "${rest}" 0 ${close} script)
    string(SHA256 script_hex "${script}")
    hex_to_base64("${script_hex}" script_b64)
    string(APPEND digest_rows
      "    {\"/${rel}\", vaxo::PolicyDigest::Kind::Script, \"'sha256-${script_b64}'\"},\n")
    math(EXPR after "${close} + 9")
    string(SUBSTRING "${rest}" ${after} -1 rest)
  endwhile()

  set(plain "${WORK_DIR}/${rel}")
  set(packed "${WORK_DIR}/${rel}.br")
  file(WRITE "${plain}" "${text}")
  execute_process(COMMAND "${BROTLI}" --force --quality=11 --lgwin=22 "--output=${packed}" "${plain}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${rel}: ${rc}")
  endif()
  file_to_cxx_bytes("${packed}" bytes)
  string(APPEND asset_defs "const unsigned char kAsset${index}[] = {\n${bytes}\n};\n\n")
  string(APPEND asset_rows "    {\"/${rel}\", kAsset${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file_to_cxx_bytes("${ICON}" icon_bytes)

if(digest_rows STREQUAL "")
  set(digest_defs "")
  set(digest_init "")
else()
  set(digest_defs "const EmbeddedDigest kDigests[] = {\n${digest_rows}};\n")
  set(digest_init "kDigests")
endif()

set(source "// Generated when the program is built, from assets/. Do not edit.
#include \"config/embedded_data.hpp\"

namespace vaxo::generated {
namespace {

${asset_defs}const EmbeddedAsset kAssets[] = {
${asset_rows}};

${digest_defs}
const unsigned char kIcon[] = {
${icon_bytes}
};

}  // namespace

const std::span<const EmbeddedAsset> kEmbeddedAssets{kAssets};
const std::span<const EmbeddedDigest> kEmbeddedPageDigests{${digest_init}};
const std::span<const unsigned char> kWindowIconPng{kIcon};

}  // namespace vaxo::generated
")

file(WRITE "${OUTPUT}" "${source}")
