// fleet/enroll.sh and fleet/remove.sh, as device management runs them as
// root, with stand-ins for the console, the account database, launchctl and
// sudo, and the built installer (behind a stand-in that records how it was
// called) against the dev gateway. Each account has a home of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "installer_fixture.h"

namespace {

using namespace e2e;

const std::string fleet = PLENKO_FLEET_DIRECTORY;
const std::string privateEtc = PLENKO_PRIVATE_ETC_SCRIPT;

class FleetEnroll : public Installer {
 protected:
  std::string bin() const { return sandbox.path("../fleet-bin"); }
  std::string homes() const { return sandbox.path("../homes"); }
  std::string deployed() const { return sandbox.path("../deployed"); }
  std::string calls() const { return sandbox.path("../fleet-calls.log"); }
  std::string app() const { return bin() + "/plenko-installer"; }

  void SetUp() override {
    Installer::SetUp();
    std::filesystem::create_directories(bin());
    for (const char* user : {"ann", "bob", "carl"}) {
      std::filesystem::create_directories(homes() + "/" + user);
      sandbox.write("../homes/" + std::string(user) + "/.zshrc", "export PATH=$HOME/bin:$PATH\n");
    }
    // Each stand-in records its whole argument list.
    const std::string record = "echo \"$(basename \"$0\") $*\" >> \"$CALLS\"\n";
    sandbox.write("../fleet-bin/stat", "#!/bin/sh\n" + record + "printf '%s\\n' \"$CONSOLE_USER\"\n", 0755);
    sandbox.write("../fleet-bin/id",
                  "#!/bin/sh\ncase \"$2\" in ann) echo 501 ;; bob) echo 502 ;; carl) echo 503 ;; *) exit 1 ;; esac\n",
                  0755);
    sandbox.write("../fleet-bin/dscl", "#!/bin/sh\n" + record + "printf 'ann 501\\n_www 70\\nbob 502\\ncarl 503\\nroot 0\\n'\n",
                  0755);
    // asuser runs the rest; setenv and unsetenv (the installer's) are recorded.
    sandbox.write("../fleet-bin/launchctl",
                  "#!/bin/sh\n" + record + "[ \"$1\" = asuser ] || exit 0\nshift 2\nexec \"$@\"\n", 0755);
    // sudo -u USER -H: that user's home.
    sandbox.write("../fleet-bin/sudo",
                  "#!/bin/sh\n" + record + "[ \"$1\" = -u ] && [ \"$3\" = -H ] || exit 3\n"
                  "user=$2\nshift 3\nexec env HOME=\"$TEST_HOMES/$user\" SHELL=/bin/zsh \"$@\"\n",
                  0755);
    sandbox.write("../fleet-bin/plenko-installer", "#!/bin/sh\n" + record + "exec " + installer + " \"$@\"\n", 0755);
    deploy(goodKey, origin);
  }

  // What the administrator deploys once: the key (root's, 0600) and the gateway.
  void deploy(const std::string& key, const std::string& gatewayOrigin) const {
    std::filesystem::create_directories(deployed());
    std::filesystem::permissions(deployed(), std::filesystem::perms(0700));
    sandbox.write("../deployed/tenant-key", key + "\n", 0600);
    sandbox.write("../deployed/gateway", gatewayOrigin + "\n", 0644);
  }

  std::map<std::string, std::string> scriptEnvironment(const std::string& consoleUser) const {
    return {{"PLENKO_FLEET_TEST_PATH", bin()}, {"PLENKO_INSTALLER_APP", app()}, {"PLENKO_ENROLL_DIRECTORY", deployed()},
            {"CONSOLE_USER", consoleUser},     {"CALLS", calls()},          {"TEST_HOMES", homes()}};
  }

  ProgramRun enroll(const std::string& consoleUser) {
    ProgramRun run = runProgram({"/bin/sh", fleet + "/enroll.sh"}, scriptEnvironment(consoleUser));
    printed += run.out + run.err;
    return run;
  }

  // Every file under the homes (see treeSnapshot).
  std::map<std::string, std::string> snapshot(bool times) const { return treeSnapshot(homes(), times); }

  // One account's files, with times.
  std::map<std::string, std::string> snapshotOf(const std::string& user) const {
    std::map<std::string, std::string> files;
    for (const auto& [path, line] : snapshot(true)) {
      if (path.starts_with(homes() + "/" + user + "/")) files[path] = line;
    }
    return files;
  }

  // The stand-ins' calls that hold the key: none may.
  std::string callsHolding(const std::string& key) const {
    std::istringstream log(readFile(calls()));
    std::string holding;
    for (std::string line; std::getline(log, line);) {
      if (line.find(key) != std::string::npos) holding += line + "\n";
    }
    return holding;
  }

  std::string printed;  // everything the scripts printed
};

// A first login installs; the next run changes no file and asks the gateway
// nothing; a new key reinstalls; a new account is protected at its first
// login; a removed install comes back. The key is never an argument of
// anything the scripts start, nor printed.
TEST_F(FleetEnroll, EnrollsOnceAndAgainForANewKeyOrARemovedInstall) {
  ProgramRun first = enroll("ann");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "plenko enroll: ann: installed: protected with " + origin + "\n");
  EXPECT_NE(readFile(homes() + "/ann/.zshrc").find(exportBlock(origin, goodKey)), std::string::npos);
  EXPECT_EQ(readFile(homes() + "/ann/.plenko-installer/tenant-key"), goodKey);
  EXPECT_NE(readFile(calls()).find("launchctl asuser 501 sudo -u ann -H " + app() +
                                   " -silent -unless-protected -api-key-file - -gateway " + origin + "\n"),
            std::string::npos)
      << readFile(calls());
  EXPECT_FALSE(std::filesystem::exists(homes() + "/bob/.plenko-installer")) << "the console user's alone";

  const auto before = snapshot(true);
  const std::size_t requests = gatewayLog.size();
  ProgramRun second = enroll("ann");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "plenko enroll: ann: already protected with " + origin + ": nothing changed\n");
  EXPECT_EQ(snapshot(true), before);
  EXPECT_EQ(gatewayLog.size(), requests);

  const std::string newKey = prefix + "rotated-key";
  deploy(newKey, origin);
  ProgramRun rotated = enroll("ann");
  EXPECT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_EQ(rotated.out, "plenko enroll: ann: installed: protected with " + origin + "\n");
  EXPECT_EQ(readFile(homes() + "/ann/.plenko-installer/tenant-key"), newKey);
  EXPECT_EQ(readFile(homes() + "/ann/.zshrc").find(goodKey), std::string::npos);

  ProgramRun newAccount = enroll("bob");
  EXPECT_EQ(newAccount.out, "plenko enroll: bob: installed: protected with " + origin + "\n");
  EXPECT_EQ(readFile(homes() + "/bob/.plenko-installer/tenant-key"), newKey);

  ASSERT_EQ(runProgram({installer, "-uninstall", "-silent"}, environment({{"HOME", homes() + "/ann"}})).status, 0);
  ProgramRun back = enroll("ann");
  EXPECT_EQ(back.out, "plenko enroll: ann: installed: protected with " + origin + "\n");
  EXPECT_EQ(readFile(homes() + "/ann/.plenko-installer/tenant-key"), newKey);

  for (const std::string& key : {goodKey, newKey}) {
    EXPECT_EQ(callsHolding(key), "");
    EXPECT_EQ(printed.find(key), std::string::npos) << printed;
  }
}

// Nobody at the console: nothing is run, and the MDM sees success.
TEST_F(FleetEnroll, NobodyAtTheConsoleIsSkipped) {
  for (const std::string user : {"", "loginwindow", "root", "_mbsetupuser"}) {
    SCOPED_TRACE(user);
    std::filesystem::remove(calls());
    ProgramRun run = enroll(user);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "plenko enroll: nobody at the console" + (user.empty() ? "" : " (" + user + ")") +
                           ": nothing to do\n");
    EXPECT_EQ(readFile(calls()), "stat -f %Su /dev/console\n");
  }
}

// What was deployed must be root's and the key root's alone; otherwise,
// and for a gateway that cannot be reached, nothing is changed and the MDM
// sees a failure with the reason. A protected account is left alone while
// the gateway is down: it is not asked.
TEST_F(FleetEnroll, RefusalsAndOutagesChangeNothing) {
  const auto before = snapshot(true);
  const std::string keyFile = deployed() + "/tenant-key";
  const std::string gatewayFile = deployed() + "/gateway";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"key readable by others", [&] { std::filesystem::permissions(keyFile, std::filesystem::perms(0644)); },
       keyFile + " can be read by others (chmod 600): nothing changed"},
      {"key file a link",
       [&] {
         std::filesystem::rename(keyFile, keyFile + ".real");
         std::filesystem::create_symlink(keyFile + ".real", keyFile);
       },
       keyFile + " is a symbolic link: nothing changed"},
      {"no key", [&] { std::filesystem::remove(keyFile); }, keyFile + " is missing: nothing changed"},
      {"gateway others can change", [&] { std::filesystem::permissions(gatewayFile, std::filesystem::perms(0666)); },
       gatewayFile + " can be changed by others: nothing changed"},
      {"folder others can write", [&] { std::filesystem::permissions(deployed(), std::filesystem::perms(0777)); },
       deployed() + " must be a folder of root's that no one else can write: nothing changed"},
      {"gateway down", [&] { deploy(goodKey, "http://127.0.0.1:9"); },
       "ann: gateway unreachable: could not verify messages scope at http://127.0.0.1:9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(deployed());
    deploy(goodKey, origin);
    c.arrange();
    ProgramRun run = enroll("ann");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.starts_with("plenko enroll: " + c.line)) << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
    EXPECT_EQ(snapshot(true), before);
  }

  std::filesystem::remove_all(deployed());
  deploy(goodKey, origin);
  ASSERT_EQ(enroll("ann").status, 0);
  const auto installed = snapshot(true);
  gateway->stop();
  ProgramRun down = enroll("ann");
  EXPECT_EQ(down.status, 0);
  EXPECT_EQ(down.out, "plenko enroll: ann: already protected with " + origin + ": nothing changed\n");
  EXPECT_EQ(snapshot(true), installed);
  EXPECT_EQ(printed.find(goodKey), std::string::npos) << printed;
}

// Offboarding: every account's install comes off, each as that user, and
// the managed settings and the deployed key with it; every home is left as
// it was before the install. In a private mount namespace over /etc.
TEST_F(FleetEnroll, RemovalLeavesEveryAccountAsBefore) {
  const std::string upper = sandbox.path("../etc-upper");
  ProgramRun probe = runProgram({privateEtc, upper, "/bin/true"}, environment());
  if (probe.status == 77) GTEST_SKIP() << probe.err;
  ASSERT_EQ(probe.status, 0) << probe.err;
  const auto before = snapshot(false);
  const auto carlBefore = snapshotOf("carl");

  ProgramRun managed = runProgram(
      {privateEtc, upper, installer, "-managed", "-gateway", origin, "-api-key-file", deployed() + "/tenant-key"},
      environment());
  ASSERT_EQ(managed.status, 0) << managed.err;
  ASSERT_TRUE(std::filesystem::exists(upper + "/claude-code"));
  ASSERT_EQ(enroll("ann").status, 0);
  ASSERT_EQ(enroll("bob").status, 0);
  ASSERT_NE(snapshot(false), before);

  std::filesystem::remove(calls());
  ProgramRun removed = runProgram({privateEtc, upper, "/bin/sh", fleet + "/remove.sh"}, scriptEnvironment("ann"));
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(removed.out, "plenko remove: per-user install removed for: ann bob; none on: carl; managed settings removed\n");
  // What was there is there again, byte for byte (the startup files stay
  // readable by their owner alone, as the install made them); what the
  // install left (folders, Claude Code's emptied files) holds neither the
  // key nor the gateway; an account that never had the install is untouched.
  const auto after = snapshot(false);
  for (const auto& [path, was] : before) {
    ASSERT_TRUE(after.contains(path)) << path;
    EXPECT_EQ(after.at(path).substr(after.at(path).find(' ') + 1), was.substr(was.find(' ') + 1)) << path;
  }
  for (const auto& [path, is] : after) {
    EXPECT_EQ(is.find(goodKey), std::string::npos) << path;
    EXPECT_EQ(is.find(origin), std::string::npos) << path;
  }
  EXPECT_EQ(snapshotOf("carl"), carlBefore);
  EXPECT_FALSE(std::filesystem::exists(upper + "/claude-code"));
  EXPECT_FALSE(std::filesystem::exists(deployed()));
  const std::string log = readFile(calls());
  EXPECT_EQ(log.find("sudo -u carl -H " + app() + " -uninstall"), std::string::npos) << log;
  for (const auto& [user, uid] : {std::pair{"ann", "501"}, std::pair{"bob", "502"}}) {
    EXPECT_NE(log.find(std::string("launchctl asuser ") + uid + " sudo -u " + user + " -H " + app() +
                       " -uninstall -silent\n"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(log.find("_www"), std::string::npos);
  EXPECT_EQ(callsHolding(goodKey), "");
}

// Removal finds every account that holds an install from the install's own
// traces, whatever its uid, shell or name: a hidden administrator (uid
// below 501), a fish user and a ZDOTDIR user whose installer folder (and
// with it the record) is gone, a name with a blank. None keeps the key.
TEST_F(FleetEnroll, RemovalFindsEveryAccountWithAnInstall) {
  const std::string upper = sandbox.path("../etc-upper");
  ProgramRun probe = runProgram({privateEtc, upper, "/bin/true"}, environment());
  if (probe.status == 77) GTEST_SKIP() << probe.err;
  const std::string record = "echo \"$(basename \"$0\") $*\" >> \"$CALLS\"\n";
  sandbox.write("../fleet-bin/dscl",
                "#!/bin/sh\n" + record + "printf 'hidden    400\\n_www 70\\nfishy 505\\nerin 506\\nbob smith   507\\nroot 0\\n'\n",
                0755);
  sandbox.write("../fleet-bin/id",
                "#!/bin/sh\ncase \"$2\" in hidden) echo 400 ;; fishy) echo 505 ;; erin) echo 506 ;; 'bob smith') echo 507 ;;"
                " *) exit 1 ;; esac\n",
                0755);
  for (const char* user : {"hidden", "fishy", "erin", "bob smith"}) {
    std::filesystem::create_directories(homes() + "/" + user);
  }
  sandbox.write("../homes/erin/.zshenv", "ZDOTDIR=$HOME/zsh\n");
  std::filesystem::create_directories(homes() + "/erin/zsh");
  sandbox.write("../homes/erin/zsh/.zshrc", "setopt autocd\n");
  ASSERT_EQ(enroll("hidden").status, 0) << printed;
  ASSERT_EQ(enroll("bob smith").status, 0) << printed;
  // Installed by the users themselves: fish's file, and zsh's in ZDOTDIR.
  auto installAs = [&](const std::string& user, std::map<std::string, std::string> extra) {
    extra["HOME"] = homes() + "/" + user;
    ProgramRun run = runProgram({installer, "-silent", "-gateway", origin, "-api-key", goodKey}, environment(extra));
    ASSERT_EQ(run.status, 0) << run.err;
    std::filesystem::remove_all(homes() + "/" + user + "/.plenko-installer");
  };
  installAs("fishy", {{"SHELL", "/usr/bin/fish"}});
  installAs("erin", {{"ZDOTDIR", homes() + "/erin/zsh"}});
  ASSERT_NE(readFile(homes() + "/erin/zsh/.zshrc").find(goodKey), std::string::npos);
  ASSERT_NE(readFile(homes() + "/fishy/.config/fish/conf.d/plenko-claude-code-gateway.fish").find(goodKey),
            std::string::npos);

  ProgramRun removed = runProgram({privateEtc, upper, "/bin/sh", fleet + "/remove.sh"}, scriptEnvironment("hidden"));
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(removed.out, "plenko remove: per-user install removed for: hidden fishy erin \"bob smith\"; managed settings "
                         "removed\n")
      << removed.out;
  for (const auto& [path, is] : snapshot(false)) EXPECT_EQ(is.find(goodKey), std::string::npos) << path;
  EXPECT_EQ(readFile(homes() + "/erin/zsh/.zshrc"), "setopt autocd\n");
  EXPECT_EQ(readFile(calls()).find("_www"), std::string::npos);
}

}  // namespace
