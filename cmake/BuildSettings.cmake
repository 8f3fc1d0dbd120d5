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
