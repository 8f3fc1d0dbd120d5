// When Claude Code leaves its proxy out for the gateway because of
// NO_PROXY or no_proxy: the rules as measured with Claude Code 2.1.351
// (the list at the top of no_proxy.cpp).
#pragma once

#include <string_view>

// Whether Claude Code goes to origin (a normalised gateway origin such as
// "https://gw.example.test", "http://127.0.0.1:8080", "https://[::1]:8443")
// without its proxy, given the NO_PROXY and no_proxy it runs with (each ""
// when unset or empty).
bool noProxyBypasses(std::string_view upperCase, std::string_view lowerCase, std::string_view origin);
