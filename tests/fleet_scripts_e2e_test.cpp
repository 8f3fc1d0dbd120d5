// The inventory scripts device management runs as root on each Mac, with
// stand-ins for the console, the account database, launchctl, sudo and the
// installer: each says what it finds in the form its MDM stores, never an
// empty value, and runs the check as the console user from /.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string_view>

#include "base/json_document.h"
#include "run_program.h"
#include "sandbox.h"

namespace {

const std::string fleet = PLENKO_FLEET_DIRECTORY;

class FleetScripts : public ::testing::Test {
 protected:
  Sandbox sandbox;
  std::string bin() const { return sandbox.path("bin"); }
  std::string app() const { return sandbox.path("plenko-installer"); }
  std::string calls() const { return sandbox.path("calls.log"); }

  void SetUp() override {
    std::filesystem::create_directories(bin());
    // The console's owner, and the account's uid, as the test says.
    sandbox.write("bin/stat", "#!/bin/sh\nprintf '%s\\n' \"$CONSOLE_USER\"\n", 0755);
    sandbox.write("bin/id", "#!/bin/sh\n[ \"$1\" = -u ] && [ \"$2\" = ann ] && echo 501\n", 0755);
    // Each records how it was called, then runs the rest of its arguments.
    sandbox.write("bin/launchctl",
                  "#!/bin/sh\necho \"launchctl $*\" >> \"$CALLS\"\n[ \"$1\" = asuser ] || exit 3\nshift 2\nexec \"$@\"\n",
                  0755);
    sandbox.write("bin/sudo", "#!/bin/sh\necho \"sudo $1 $2 $3\" >> \"$CALLS\"\nshift 3\nexec \"$@\"\n", 0755);
  }

  // The installer answers with this report (with -json) or text (without;
  // the report when empty) and exit status.
  void installer(const std::string& report, int status, const std::string& text = "") const {
    sandbox.write("plenko-installer",
                  "#!/bin/sh\necho \"installer $* in $(pwd)\" >> \"$CALLS\"\n"
                  "case \" $* \" in *\" -json \"*) printf '%s' '" + report + "' ;; *) printf '%s' '" +
                      (text.empty() ? report : text) + "' ;; esac\nexit " + std::to_string(status) + "\n",
                  0755);
  }

  ProgramRun script(const std::string& name, const std::string& consoleUser) const {
    return runProgram({"/bin/sh", fleet + "/" + name},
                      {{"PLENKO_FLEET_TEST_PATH", bin()},
                       {"PLENKO_INSTALLER_APP", app()},
                       {"CONSOLE_USER", consoleUser},
                       {"CALLS", calls()}});
  }
};

struct Expected {
  std::string out;
  int status;
};

// Every case, for each of the three scripts: what Jamf Pro stores, what
// Intune stores (always exit 0), and what Iru records and whether it passes.
TEST_F(FleetScripts, EachMdmGetsItsOwnForm) {
  const std::string passed = R"({"result":"pass","exitStatus":0})";
  const std::string failed = R"({"result":"fail","exitStatus":1})";
  const std::string cutting = R"({"baseUrl":"https://x</result>y","result":"fail","exitStatus":1})";
  const std::string cuttingForJamf = R"({"baseUrl":"https://x\u003c/result>y","result":"fail","exitStatus":1})";
  struct Case {
    std::string name;
    std::string consoleUser;
    bool installed;
    std::string report;
    int status;
    Expected jamf, intune, kandji;
    std::string text = "";  // the text report, where it is not the JSON
  };
  // A gateway that cannot be reached, alone and beside a leak.
  const std::string outage =
      R"({"result":"fail","exitStatus":1,"protection":"gateway unreachable","gateway":{"state":"unreachable"}})";
  const std::string outageText = "ANTHROPIC_BASE_URL = https://gw.example\nOK: gateway is https://gw.example (not "
                                 "Anthropic).\nFAIL: gateway unreachable: could not verify messages scope at "
                                 "https://gw.example: Post: connection refused.\nOK: Claude Code settings send it to "
                                 "the gateway.\n";
  const std::string outageAndLeak =
      R"({"result":"fail","exitStatus":1,"protection":"not protected","gateway":{"state":"unreachable"}})";
  const std::string outageAndLeakText =
      outageText + "FAIL: Claude Code sends the prompt to Amazon Bedrock, not the gateway.\n";
  const std::string unreachableLine =
      "gateway unreachable: this Mac is set up and Claude Code sends nothing elsewhere; it cannot work until the "
      "gateway answers (an outage, not this Mac's to mend)\n";
  const std::vector<Case> cases = {
      {"nobody at the console", "loginwindow", true, passed, 0,
       {"<result>{\"result\":\"no user\"}</result>\n", 0}, {"no user\n", 0},
       {"no user at the console: nothing to check\n", 0}},
      {"root at the console", "root", true, passed, 0, {"<result>{\"result\":\"no user\"}</result>\n", 0},
       {"no user\n", 0}, {"no user at the console: nothing to check\n", 0}},
      {"no installer", "ann", false, "", 0, {"<result>{\"result\":\"not installed\"}</result>\n", 0},
       {"not installed\n", 0}, {"plenko installer not installed: " + app() + "\n", 1}},
      {"protected", "ann", true, passed, 0, {"<result>" + passed + "</result>\n", 0}, {"protected\n", 0},
       {passed + "\n", 0}},
      {"not protected", "ann", true, failed, 1, {"<result>" + failed + "</result>\n", 0}, {"not protected\n", 0},
       {failed + "\n", 1}},
      // An outage is not a leak: Iru passes, saying so; no reinstall follows.
      {"gateway unreachable", "ann", true, outage, 1, {"<result>" + outage + "</result>\n", 0},
       {"gateway unreachable\n", 0}, {unreachableLine + outageText, 0}, outageText},
      {"gateway unreachable and a leak", "ann", true, outageAndLeak, 1, {"<result>" + outageAndLeak + "</result>\n", 0},
       {"not protected\n", 0}, {outageAndLeakText, 1}, outageAndLeakText},
      {"not run", "ann", true, "", 2, {"<result>{\"result\":\"not run\",\"exitStatus\":2}</result>\n", 0},
       {"not run (exit status 2)\n", 0}, {"plenko installer did not run (exit status 2)\n", 1}},
      // A base URL from the user's own ~/.bashrc that would end Jamf's value early.
      {"a report holding </result>", "ann", true, cutting, 1, {"<result>" + cuttingForJamf + "</result>\n", 0},
       {"not protected\n", 0}, {cutting + "\n", 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(app());
    if (c.installed) installer(c.report, c.status, c.text);
    for (const auto& [name, expected] : {std::pair{"jamf-extension-attribute.sh", c.jamf},
                                         std::pair{"intune-custom-attribute.sh", c.intune},
                                         std::pair{"kandji-audit.sh", c.kandji}}) {
      SCOPED_TRACE(name);
      const ProgramRun run = script(name, c.consoleUser);
      EXPECT_EQ(run.out, expected.out);
      EXPECT_EQ(run.status, expected.status);
      if (std::string_view(name) != "jamf-extension-attribute.sh") continue;
      // Jamf takes the value up to the first </result>: it is the last thing
      // printed, and what it holds reads as the console user's report.
      const std::string_view end = "</result>\n";
      ASSERT_EQ(run.out.find("</result>"), run.out.size() - end.size()) << run.out;
      const auto value = parseJsonDocument(std::string_view(run.out).substr(8, run.out.size() - 8 - end.size()));
      ASSERT_TRUE(value) << value.error().message;
      if (c.consoleUser == "ann" && c.installed && c.status < 2) {
        EXPECT_EQ(*value, *parseJsonDocument(c.report));
      }
    }
  }
}

// The check runs in the console user's session, as that user, with that
// user's home, from /, never as root.
TEST_F(FleetScripts, TheCheckRunsAsTheConsoleUser) {
  installer(R"({"result":"pass"})", 0);
  ASSERT_EQ(script("jamf-extension-attribute.sh", "ann").status, 0);
  EXPECT_EQ(sandbox.read("calls.log"), "launchctl asuser 501 sudo -u ann -H " + app() + " -verify -json -all-folders\n"
                                       "sudo -u ann -H\n"
                                       "installer -verify -json -all-folders in /\n");
}

}  // namespace
