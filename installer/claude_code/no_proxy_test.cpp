#include "claude_code/no_proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each row as Claude Code 2.1.351 took it (the gateways' ports rewritten:
// 8443 and 9443 for the https ones, 8080 for the http one).
TEST(NoProxy, MeasuredCases) {
  const std::string v4 = "https://127.0.0.1:8443";
  const std::string v6 = "https://[::1]:9443";
  const std::string named = "https://gw.example.test:8443";
  const std::string defaultPort = "https://gw.example.test";
  const std::string local = "https://localhost:8443";
  const std::string plain = "http://127.0.0.1:8080";
  const std::string plainNamed = "http://gw.example.test:8080";
  struct Case {
    std::string upperCase;  // NO_PROXY
    std::string lowerCase;  // no_proxy
    std::string origin;
    bool bypasses;
  };
  const std::vector<Case> cases = {
      // Which list counts: no_proxy unless it is empty, even when blank.
      {"", "", v4, false},
      {"127.0.0.1", "", v4, true},
      {"", "127.0.0.1", v4, true},
      {"other.example", "127.0.0.1", v4, true},
      {"127.0.0.1", "other.example", v4, false},
      {"127.0.0.1", " ", v4, false},
      {"127.0.0.1", ",", v4, false},
      {"*", "other.example", v4, false},
      {"other.example", "*", v4, true},
      // Separators: comma, space, tab, CR, LF; nothing else, nor trimmed.
      {"other.example 127.0.0.1", "", v4, true},
      {"other.example,  127.0.0.1\t", "", v4, true},
      {"\t127.0.0.1 ,other.example", "", v4, true},
      {"other.example\t127.0.0.1", "", v4, true},
      {"other.example , 127.0.0.1", "", v4, true},
      {",,127.0.0.1,", "", v4, true},
      {"other.example,,127.0.0.1", "", v4, true},
      {"other.example\n127.0.0.1", "", v4, true},
      {"other.example\r127.0.0.1", "", v4, true},
      {" 127.0.0.1", "", v4, true},
      {"other.example;127.0.0.1", "", v4, false},
      {"127.0.0.1;other.example", "", v4, false},
      {"other.example\f127.0.0.1", "", v4, false},
      {"other.example\v127.0.0.1", "", v4, false},
      {"other.example\u00a0127.0.0.1", "", v4, false},
      {"other.example\u2028127.0.0.1", "", v4, false},
      {"\u00a0127.0.0.1", "", v4, false},
      // "*" alone, anywhere in the list.
      {"*", "", v4, true},
      {"*", "", named, true},
      {"other.example,*", "", named, true},
      {"*:8443", "", named, false},
      {"*:1", "", named, false},
      {"*.", "", named, false},
      {"*.*", "", named, false},
      {".", "", named, false},
      // A named gateway: the name or a domain it lies in.
      {"gw.example.test", "", named, true},
      {"GW.EXAMPLE.TEST", "", named, true},
      {"gw.example.test.", "", named, true},
      {".gw.example.test", "", named, true},
      {"*.gw.example.test", "", named, true},
      {"example.test", "", named, true},
      {"other.example example.test", "", named, true},
      {".example.test", "", named, true},
      {"*.example.test", "", named, true},
      {"example.test.", "", named, true},
      {".example.test.", "", named, true},
      {"*.example.test.", "", named, true},
      {"test", "", named, true},
      {".test", "", named, true},
      {"*.test", "", named, true},
      {"*example.test", "", named, false},
      {"gw.*.test", "", named, false},
      {"xgw.example.test", "", named, false},
      {"w.example.test", "", named, false},
      {"..example.test", "", named, false},
      {"example.test..", "", named, false},
      {"https://gw.example.test", "", named, false},
      {"gw.example.test/", "", named, false},
      {"127.0.0.1", "", named, false},
      {"127.0.0.0/8", "", named, false},
      {"127.0.0.1", "", local, false},
      {"::1", "", local, false},
      {"127.0.0.0/8", "", local, false},
      {"localhost", "", local, true},
      {".example.test", "", plainNamed, true},
      {"example.test", "", plainNamed, true},
      {"*.example.test", "", plainNamed, true},
      // Ports: decimal, the scheme's default when the origin has none.
      {"gw.example.test:8443", "", named, true},
      {"gw.example.test:08443", "", named, true},
      {"example.test:8443", "", named, true},
      {".example.test:8443", "", named, true},
      {"*.example.test:8443", "", named, true},
      {"gw.example.test:1", "", named, false},
      {"gw.example.test:", "", named, false},
      {"gw.example.test:abc", "", named, false},
      {"gw.example.test:74979", "", named, false},
      {"gw.example.test:443", "", defaultPort, true},
      {".example.test:443", "", defaultPort, true},
      {"gw.example.test:80", "", defaultPort, false},
      {"gw.example.test:443", "", "https://gw.example.test:443", true},
      {"gw.example.test:80", "", "https://gw.example.test:443", false},
      {"127.0.0.1:8443", "", v4, true},
      {"127.0.0.1:1", "", v4, false},
      {"[127.0.0.1]:8443", "", v4, true},
      {"[::ffff:127.0.0.1]:8443", "", v4, true},
      {"127.0.0.1", "", plain, true},
      {"127.0.0.1:8080", "", plain, true},
      {"127.0.0.1:8443", "", plain, false},
      {"[::1]:9443", "", v6, true},
      {"[::1]:1", "", v6, false},
      {"::1:9443", "", v6, false},
      // An address gateway: the same address in strict notation, no suffixes.
      {".127.0.0.1", "", v4, true},
      {"*.127.0.0.1", "", v4, true},
      {"127.0.0.1.", "", v4, true},
      {"[127.0.0.1]", "", v4, true},
      {"::ffff:127.0.0.1", "", v4, true},
      {"::ffff:7f00:1", "", v4, true},
      {"[::ffff:127.0.0.1]", "", v4, true},
      {".0.0.1", "", v4, false},
      {"*.0.0.1", "", v4, false},
      {"0.0.1", "", v4, false},
      {"*0.0.1", "", v4, false},
      {"127.1", "", v4, false},
      {"127.0.0.01", "", v4, false},
      {"localhost", "", v4, false},
      {"::1", "", v6, true},
      {"0:0:0:0:0:0:0:1", "", v6, true},
      {"::0:1", "", v6, true},
      {"[::1]", "", v6, true},
      {".::1", "", v6, true},
      {"::1.", "", v6, true},
      {"::ffff:127.0.0.1", "", v6, false},
      {"localhost", "", v6, false},
      // Ranges: of the gateway's family, mapped ones as IPv4, no port.
      {"127.0.0.0/8", "", v4, true},
      {"127.0.0.1/32", "", v4, true},
      {"127.0.0.1/8", "", v4, true},
      {"127.0.0.1/08", "", v4, true},
      {"127.0.0.0/24", "", v4, true},
      {"127.0.0.0/0", "", v4, true},
      {"0.0.0.0/0", "", v4, true},
      {"::ffff:0:0/96", "", v4, true},
      {"::ffff:127.0.0.0/104", "", v4, true},
      {"128.0.0.0/1", "", v4, false},
      {"127.0.0.0/33", "", v4, false},
      {"127.0.0.1/", "", v4, false},
      {"127.0.0.1/x", "", v4, false},
      {"127.0.0.0/8:8443", "", v4, false},
      {"127.0.0.1/32:8443", "", v4, false},
      {"::/0", "", v4, false},
      {"::ffff:0:0/95", "", v4, false},
      {"::ffff:128.0.0.0/104", "", v4, false},
      {"::1/128", "", v6, true},
      {"::1/127", "", v6, true},
      {"[::1]/128", "", v6, true},
      {"[::1]/127", "", v6, true},
      {"::/0", "", v6, true},
      {"::2/127", "", v6, false},
      {"::2/128", "", v6, false},
      {"::1/129", "", v6, false},
      {"::1:0/112", "", v6, false},
      {"0.0.0.0/0", "", v6, false},
      // The gateway's host as a URL reads it.
      {"", "", "https://127.1:8443", false},
      {"127.0.0.1", "", "https://127.1:8443", true},
      {"127.1", "", "https://127.1:8443", false},
      {"127.0.0.1", "", "https://0x7f.0.0.1:8443", true},
      {"127.0.0.1", "", "https://2130706433:8443", true},
      {"127.0.0.1", "", "https://0177.0.0.01:8443", true},
      {"127.0.0.01", "", "https://0177.0.0.01:8443", false},
      {"::1", "", "https://[0:0::1]:9443", true},
      {"gw.example.test", "", "https://GW.EXAMPLE.TEST:8443", true},
      {".example.test", "", "https://GW.EXAMPLE.TEST:8443", true},
      {"gw.example.test", "", "https://gw.example.test.:8443", true},
      {"gw.example.test.", "", "https://gw.example.test.:8443", true},
      {".example.test", "", "https://gw.example.test.:8443", true},
      {"example.test", "", "https://gw.example.test.:8443", true},
      {"127.0.0.1", "", "https://[::ffff:127.0.0.1]:8443", true},
      {"::ffff:127.0.0.1", "", "https://[::ffff:127.0.0.1]:8443", true},
      {"127.0.0.0/8", "", "https://[::ffff:127.0.0.1]:8443", true},
      {"::/0", "", "https://[::ffff:127.0.0.1]:8443", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("NO_PROXY=" + c.upperCase + " no_proxy=" + c.lowerCase + " gateway " + c.origin);
    EXPECT_EQ(noProxyBypasses(c.upperCase, c.lowerCase, c.origin), c.bypasses);
  }
}

}  // namespace
