# Refuses branding values that the program's rules could not work with.
function(plenko_check_build_settings)
  set(prefix "${PLENKO_TENANT_KEY_PREFIX}")
  string(LENGTH "${prefix}" prefix_length)
  if(NOT prefix MATCHES "^[!-~]*_$" OR NOT prefix_length EQUAL 8)
    message(FATAL_ERROR
      "PLENKO_TENANT_KEY_PREFIX must be 8 printable ASCII characters ending in an underscore, got '${prefix}'")
  endif()

  set(origin "${PLENKO_DEFAULT_GATEWAY_ORIGIN}")
  if(NOT origin MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
    message(FATAL_ERROR
      "PLENKO_DEFAULT_GATEWAY_ORIGIN must be an https origin of scheme and host only (no path, no trailing slash), got '${origin}'")
  endif()

  set(vendor "${PLENKO_VENDOR_API_HOST}")
  string(TOLOWER "${origin}" origin_lower)
  string(FIND "${origin_lower}" "https://${vendor}" vendor_at)
  if(vendor_at EQUAL 0)
    message(FATAL_ERROR "PLENKO_DEFAULT_GATEWAY_ORIGIN must not be the vendor's own API origin")
  endif()
  string(TOLOWER "${vendor}" vendor_lower)
  if(vendor STREQUAL "" OR NOT vendor STREQUAL vendor_lower OR vendor MATCHES "[/: ]")
    message(FATAL_ERROR
      "PLENKO_VENDOR_API_HOST must be a lower-case host name, got '${vendor}'")
  endif()
endfunction()

# macOS: a library the installer links must come with the system (the SDK's
# /usr/lib), so that the bundle starts on any Mac.
function(plenko_check_sdk_library name libraries)
  foreach(library IN LISTS libraries)
    if(NOT library MATCHES "^/usr/lib/" AND NOT library MATCHES "\\.sdk/usr/lib/" AND NOT library MATCHES "^-l")
      message(FATAL_ERROR
        "${name} must come from the macOS SDK, found ${library}. Another ${name} (Homebrew's, MacPorts', conda's) "
        "would tie the bundle to it: remove it from the search path or pass "
        "-DCURL_LIBRARY=$(xcrun --show-sdk-path)/usr/lib/libcurl.tbd -DCURL_INCLUDE_DIR=$(xcrun --show-sdk-path)/usr/include")
    endif()
  endforeach()
endfunction()

# macOS: a static library linked into a universal build must hold every
# architecture built.
function(plenko_check_architectures name library)
  if(NOT CMAKE_OSX_ARCHITECTURES)
    return()
  endif()
  execute_process(COMMAND lipo -archs "${library}" OUTPUT_VARIABLE archs OUTPUT_STRIP_TRAILING_WHITESPACE)
  foreach(arch IN LISTS CMAKE_OSX_ARCHITECTURES)
    if(NOT " ${archs} " MATCHES " ${arch} ")
      message(FATAL_ERROR "${library} holds '${archs}', not ${arch}: build ${name} for ${CMAKE_OSX_ARCHITECTURES} "
                          "(for example from source with -DCMAKE_OSX_ARCHITECTURES=\"arm64;x86_64\") for PLENKO_UNIVERSAL")
    endif()
  endforeach()
endfunction()
