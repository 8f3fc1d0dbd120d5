#!/usr/bin/env python3
"""The installer killed at every file-changing system call it makes in the
home (or its TMPDIR), during a first install, a key rotation and an
uninstall; after each point the next runs must converge.

Each point: a fresh fixture home owned by an ordinary account, the state the
operation starts from, then the operation run under strace with
inject=CALL:signal=KILL:when=N (the installer alone, not its children, as
that account). Then, as a user or a fleet script would:

  0. an uninstall straight after the kill (on a second run to the point):
     the same as 3;
  1. -silent -unless-protected with the same gateway and key: prints
     "Already protected" only where -verify -no-probe passes at that moment,
     and leaves the account protected;
  2. an install: exactly one block in each startup file, each of the user's
     own lines once, the same files as a clean install gives;
  3. an uninstall: the user's bytes back exactly, nothing of ours left (no
     temporary copy, lock holder or syntax-check file), no key and no key
     tail (its last 20 characters, what ~/.claude.json records) anywhere.

The points are counted from one traced run of each operation (the N-th call
of a system call is the N-th that the installer's main thread makes, as
strace counts for when=N); a point whose run was not killed is reported.
Nothing is random and nothing waits on time.

Usage: crash_points.py --installer BIN --gateway BIN --stand-ins DIR
                       [--jobs N] [--only OPERATION] [--fixture NAME]
Runs only with PLENKO_CRASH_POINTS=1 (exit 77, skipped, otherwise), as root
(to hand the home to the test account), with strace and setpriv.
"""
import argparse
import concurrent.futures
import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile

TEST_UID = 4242  # an ordinary account, as in tests/support/forked_child.h
KEY_1 = "plk_tnt_crash-first-0123456789abcdefghijklmn"
KEY_2 = "plk_tnt_crash-second-9876543210zyxwvutsrqpo"
BLOCK_MARK = "# plenko Claude Code gateway"

# The system calls that change a file or a folder. openat counts where it
# may create or write; a read-only open changes nothing, and killing there
# leaves the same state as killing at the next call that does.
CHANGING_CALLS = {
    "open", "openat", "creat", "write", "pwrite64", "writev", "pwritev", "pwritev2",
    "fsync", "fdatasync", "sync_file_range", "rename", "renameat", "renameat2",
    "unlink", "unlinkat", "rmdir", "mkdir", "mkdirat", "link", "linkat",
    "symlink", "symlinkat", "fchmod", "fchmodat", "chmod", "fchown", "fchownat",
    "chown", "lchown", "truncate", "ftruncate", "fallocate", "utimensat",
    "copy_file_range", "sendfile", "setxattr", "fsetxattr", "removexattr",
}
OPEN_CALLS = {"open", "openat", "creat"}
WRITING_FLAGS = ("O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND")

USER_ZSHRC = (
    "# my zshrc\n"
    "alias ll='ls -l'\n"
    "export ANTHROPIC_BASE_URL=https://my-own-proxy.example\n"
    "setopt HIST_IGNORE_DUPS\n"
    "bindkey -e\n"
)
USER_SETTINGS = (
    "{\n"
    "    \"model\": \"opus\",\n"
    "    \"permissions\": {\n"
    "        \"allow\": [\"Bash(ls)\"]\n"
    "    },\n"
    "    \"includeCoAuthoredBy\": false\n"
    "}\n"
)
# As Claude Code writes it: two spaces, no final line break.
USER_GLOBAL_CONFIG = (
    "{\n"
    "  \"numStartups\": 3,\n"
    "  \"theme\": \"dark\",\n"
    "  \"projects\": {}\n"
    "}"
)
USER_FILES = {
    ".zshrc": USER_ZSHRC,
    ".claude/settings.json": USER_SETTINGS,
    ".claude.json": USER_GLOBAL_CONFIG,
}


def plain_fixture(home):
    pass


def linked_fixture(home):
    os.link(os.path.join(home, ".zshrc"), os.path.join(home, "zshrc-link"))


# The homes the sweep starts from: a plain one, and one whose .zshrc has a
# second hard link (the rewrite then goes in place, not by rename).
FIXTURES = {
    "plain": plain_fixture,
    "linked-zshrc": linked_fixture,
}


class Sweep:
    def __init__(self, args):
        self.root = tempfile.mkdtemp(prefix="plenko-crash-")
        os.chmod(self.root, 0o755)
        # The test account runs copies of the installer and the stand-ins:
        # the build may lie in a folder it cannot enter (a clone in a
        # mktemp -d folder, 0700).
        self.installer = os.path.join(self.root, "plenko-installer")
        shutil.copy(args.installer, self.installer)
        os.chmod(self.installer, 0o755)
        self.stand_ins = os.path.join(self.root, "stand-ins")
        shutil.copytree(args.stand_ins, self.stand_ins)
        for parent, folders, files in os.walk(self.stand_ins):
            os.chmod(parent, 0o755)
            for name in files:
                os.chmod(os.path.join(parent, name), 0o755)
        self.gateway_log = open(os.path.join(self.root, "gateway.log"), "w+")
        self.gateway = subprocess.Popen([args.gateway, "--port", "0"], stdout=self.gateway_log,
                                        stderr=subprocess.STDOUT, text=True)
        self.origin = None
        with open(self.gateway_log.name) as log:  # read as it grows: the line comes before any request
            while self.origin is None and self.gateway.poll() is None:
                line = log.readline()
                if line.startswith("listening on "):
                    self.origin = line[len("listening on "):].strip()
        if not self.origin:
            raise SystemExit("plenko-dev-gateway did not start")
        self.serials = itertools.count(1)

    def close(self):
        self.gateway.terminate()
        self.gateway.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    # A fresh place: home (the fixture), tmp (its TMPDIR), log (strace's).
    def place(self, fixture):
        top = os.path.join(self.root, "p%d" % next(self.serials))
        home, tmp, log = (os.path.join(top, name) for name in ("home", "tmp", "log"))
        for folder in (home, os.path.join(home, ".claude"), tmp, log):
            os.makedirs(folder)
        os.chmod(top, 0o755)
        for name, text in USER_FILES.items():
            with open(os.path.join(home, name), "w") as file:
                file.write(text)
        FIXTURES[fixture](home)
        for folder in (home, tmp, log):
            for parent, folders, files in os.walk(folder):
                for name in [parent] + [os.path.join(parent, f) for f in folders + files]:
                    os.lchown(name, TEST_UID, TEST_UID)
        return {"top": top, "home": home, "tmp": tmp, "log": log}

    def run(self, place, args, strace=None):
        env = {
            "HOME": place["home"], "SHELL": "/bin/zsh", "LANG": "C.UTF-8", "TMPDIR": place["tmp"],
            "PATH": self.stand_ins + ":/usr/local/bin:/usr/bin:/bin",
        }
        command = ["setpriv", "--reuid=%d" % TEST_UID, "--regid=%d" % TEST_UID, "--clear-groups"]
        if strace:
            command += ["strace", "-y", "-qq", "-o", strace[0]] + strace[1:]
        command += [self.installer] + args
        done = subprocess.run(command, env=env, cwd="/", stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace")
        return done

    def install(self, place, key, extra=()):
        return self.run(place, list(extra) + ["-silent", "-gateway", self.origin, "-api-key", key])

    def uninstall(self, place):
        return self.run(place, ["-uninstall", "-silent"])

    def verify(self, place):
        return self.run(place, ["-verify", "-no-probe"]).returncode == 0


# What an operation starts from, what it runs, and the key of its next runs.
OPERATIONS = {
    "install": {"before": None, "args": lambda s: ["-silent", "-gateway", s.origin, "-api-key", KEY_1], "key": KEY_1},
    "rotation": {"before": KEY_1, "args": lambda s: ["-silent", "-gateway", s.origin, "-api-key", KEY_2],
                 "key": KEY_2},
    "uninstall": {"before": KEY_1, "args": lambda s: ["-uninstall", "-silent"], "key": KEY_1},
}


def start(sweep, operation, fixture):
    place = sweep.place(fixture)
    before = OPERATIONS[operation]["before"]
    if before:
        done = sweep.install(place, before)
        if done.returncode != 0:
            raise SystemExit("the install an operation starts from failed: " + done.stderr)
    return place


CALL_LINE = re.compile(r"^(\w+)\((.*)\)\s+= (.*)$")
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')
FD_PATH = re.compile(r"<([^<>]*)>")


def paths_of(name, arguments):
    """The paths a traced call names: its quoted path arguments and the
    paths strace -y gives its descriptors (not a write's data)."""
    found = FD_PATH.findall(arguments.split(",")[0]) if name.startswith(("write", "pwrite")) else (
        FD_PATH.findall(arguments) + QUOTED.findall(arguments))
    return [p for p in found if p.startswith("/")]


def traced_calls(log):
    """Each call of the log, numbered per system call as when=N counts."""
    counts = {}
    calls = []
    with open(log, errors="replace") as file:
        for line in file:
            match = CALL_LINE.match(line.rstrip("\n"))
            if not match:
                continue
            name, arguments = match.group(1), match.group(2)
            counts[name] = counts.get(name, 0) + 1
            calls.append((name, counts[name], arguments))
    return calls


def changes_files(name, arguments):
    if name not in CHANGING_CALLS:
        return False
    if name in OPEN_CALLS:
        return any(flag in arguments for flag in WRITING_FLAGS)
    return True


def shown(place, path):
    return path.replace(place["home"], "~").replace(place["tmp"], "$TMPDIR")


def count_points(sweep, operation, fixture):
    place = start(sweep, operation, fixture)
    log = os.path.join(place["log"], "count")
    done = sweep.run(place, OPERATIONS[operation]["args"](sweep), strace=[log])
    if done.returncode != 0:
        raise SystemExit("%s (%s) failed unkilled: %s" % (operation, fixture, done.stderr))
    points = []
    for name, n, arguments in traced_calls(log):
        touched = [p for p in paths_of(name, arguments) if p.startswith((place["home"], place["tmp"]))]
        if touched and changes_files(name, arguments):
            points.append({"operation": operation, "fixture": fixture, "call": name, "n": n,
                           "path": " -> ".join(shown(place, p) for p in touched)})
    shutil.rmtree(place["top"], ignore_errors=True)
    return points


def files_under(folder):
    found = {}
    for parent, folders, files in os.walk(folder):
        for name in folders:
            found[os.path.relpath(os.path.join(parent, name), folder) + "/"] = None
        for name in files:
            path = os.path.join(parent, name)
            with open(path, "rb") as file:
                found[os.path.relpath(path, folder)] = file.read()
    return found


def normalised(place, tree):
    home = place["home"].encode()
    return {path: (None if data is None else data.replace(home, b"~")) for path, data in tree.items()}


def key_traces(place, keys):
    """Where a key or its last 20 characters still are, under home or TMPDIR."""
    found = []
    for folder, label in ((place["home"], "~"), (place["tmp"], "$TMPDIR")):
        for path, data in files_under(folder).items():
            for key in keys:
                if data is not None and (key.encode() in data or key[-20:].encode() in data):
                    found.append("%s/%s holds %s" % (label, path, "the key" if key.encode() in data else "a key tail"))
    return sorted(set(found))


def private_key_files(place, keys):
    """Files that hold a key and that others than the owner may read."""
    found = []
    for path, data in files_under(place["home"]).items():
        if data is not None and any(key.encode() in data for key in keys):
            mode = os.stat(os.path.join(place["home"], path)).st_mode & 0o777
            if mode & 0o077:
                found.append("~/%s (mode %o)" % (path, mode))
    return found


def block_counts(place):
    counts = {}
    for path, data in files_under(place["home"]).items():
        if data is not None and BLOCK_MARK.encode() in data:
            counts[path] = data.count(BLOCK_MARK.encode())
    return counts


def user_lines_once(place):
    """Each of the user's own lines of .zshrc at most once after an install
    (the install may take out the user's own ANTHROPIC_BASE_URL export, to
    give it back at the uninstall), every other line exactly once."""
    faults = []
    lines = files_under(place["home"]).get(".zshrc", b"").decode(errors="replace").split("\n")
    for own in USER_ZSHRC.rstrip("\n").split("\n"):
        times = lines.count(own)
        if times > 1 or (times == 0 and "ANTHROPIC_" not in own):
            faults.append("~/.zshrc holds the user's line %r %d times" % (own, times))
    return faults


class References:
    """What clean runs leave, per fixture: after an install with each key,
    and after an install and an uninstall."""

    def __init__(self, sweep, fixture):
        self.installed = {}
        for key in (KEY_1, KEY_2):
            place = sweep.place(fixture)
            done = sweep.install(place, key)
            if done.returncode != 0:
                raise SystemExit("a clean install failed: " + done.stderr)
            self.installed[key] = normalised(place, files_under(place["home"]))
            if key == KEY_1:
                sweep.uninstall(place)
                self.uninstalled = normalised(place, files_under(place["home"]))
            shutil.rmtree(place["top"], ignore_errors=True)


def differences(expected, actual):
    missing = sorted(set(expected) - set(actual))
    extra = sorted(set(actual) - set(expected))
    changed = sorted(p for p in set(expected) & set(actual) if expected[p] != actual[p])
    parts = []
    if missing:
        parts.append("missing " + ", ".join("~/" + p for p in missing))
    if extra:
        parts.append("extra " + ", ".join("~/" + p for p in extra))
    if changed:
        parts.append("different " + ", ".join("~/" + p for p in changed))
    return "; ".join(parts)


def killed_at(sweep, point, faults):
    """The state the operation leaves, killed at the point: its place, or
    None where the run was not killed there."""
    operation = OPERATIONS[point["operation"]]
    place = start(sweep, point["operation"], point["fixture"])
    log = os.path.join(place["log"], "killed")
    if point["call"] == "none":
        killed = sweep.run(place, operation["args"](sweep))
        if killed.returncode != 0:
            faults.append("the operation itself exited %d: %s" % (killed.returncode, killed.stderr.strip()[:200]))
    else:
        killed = sweep.run(place, operation["args"](sweep), strace=[
            log, "-e", "trace=" + point["call"], "-e", "inject=%s:signal=KILL:when=%d" % (point["call"], point["n"])])
    if point["call"] != "none" and killed.returncode != -9:
        faults.append("not reached: the run ended with %d, not killed at that call" % killed.returncode)
        shutil.rmtree(place["top"], ignore_errors=True)
        return None
    calls = traced_calls(log) if os.path.exists(log) else []
    if calls:
        touched = [p for p in paths_of(calls[-1][0], calls[-1][2]) if p.startswith((place["home"], place["tmp"]))]
        point["path"] = " -> ".join(shown(place, p) for p in touched) or point["path"]
    return place


def uninstalled(sweep, references, point, place, faults, when):
    """An uninstall, and what it must leave: the user's bytes, nothing of
    ours, no key anywhere."""
    done = sweep.uninstall(place)
    if done.returncode != 0:
        faults.append("%s the uninstall exited %d: %s" % (when, done.returncode, done.stderr.strip()[:200]))
    after = files_under(place["home"])
    for name, text in USER_FILES.items():
        if after.get(name) != text.encode():
            faults.append("%s ~/%s is not the user's bytes" % (when, name))
    if point["fixture"] == "linked-zshrc" and after.get("zshrc-link") != USER_ZSHRC.encode():
        faults.append("%s ~/zshrc-link (the other name of ~/.zshrc) is not the user's bytes" % when)
    if point["fixture"] == "linked-zshrc":
        if os.stat(os.path.join(place["home"], ".zshrc")).st_ino != os.stat(
                os.path.join(place["home"], "zshrc-link")).st_ino:
            faults.append("%s ~/.zshrc is no longer linked to ~/zshrc-link" % when)
    faults += ["%s a key is left: %s" % (when, t) for t in key_traces(place, (KEY_1, KEY_2))]
    # Nothing but the user's files, and the folders a clean uninstall leaves.
    expected = set(USER_FILES) | {"zshrc-link"} | {p for p in references.uninstalled if p.endswith("/")} | {".claude/"}
    faults += ["%s left behind: ~/%s" % (when, p) for p in sorted(set(after) - expected)]
    faults += ["%s left behind: $TMPDIR/%s" % (when, p) for p in sorted(files_under(place["tmp"]))]


def check_point(sweep, references, point):
    """Every broken invariant at one point, in the order the runs met them:
    an uninstall straight after the kill, then, from the point again,
    -unless-protected, an install and an uninstall."""
    operation = OPERATIONS[point["operation"]]
    key = operation["key"]
    keys = (KEY_1, KEY_2)
    faults = []
    place = killed_at(sweep, point, faults)
    if place is None:
        return faults
    uninstalled(sweep, references, point, place, faults, "uninstalling right after the kill:")
    shutil.rmtree(place["top"], ignore_errors=True)

    place = killed_at(sweep, point, faults)
    if place is None:
        return faults
    for exposed in private_key_files(place, keys):
        faults.append("after the kill: the key is in %s, which others may read" % exposed)

    # 1. -unless-protected
    # Where it says "Already protected" it changes nothing: -verify after it
    # judges the state it judged.
    before = files_under(place["home"])
    done = sweep.install(place, key, extra=["-unless-protected"])
    if done.returncode != 0:
        faults.append("-unless-protected exited %d: %s" % (done.returncode, done.stderr.strip()[:200]))
    protected = sweep.verify(place)
    if "Already protected" in done.stdout:
        # Only a rollback of the interrupted run may change the files, and
        # then it says so.
        if files_under(place["home"]) != before and "rolled back" not in done.stdout:
            faults.append("-unless-protected said \"Already protected\" and changed files")
        elif not protected:
            faults.append("-unless-protected said \"Already protected\" while -verify -no-probe failed")
    elif done.returncode == 0 and not protected:
        faults.append("-verify -no-probe fails after -unless-protected")

    # 2. an install
    done = sweep.install(place, key)
    if done.returncode != 0:
        faults.append("the install exited %d: %s" % (done.returncode, done.stderr.strip()[:200]))
    blocks = block_counts(place)
    for path, times in sorted(blocks.items()):
        if times != 1:
            faults.append("after the install ~/%s holds %d blocks" % (path, times))
    expected_blocks = {p for p, d in references.installed[key].items() if d is not None and BLOCK_MARK.encode() in d}
    if set(blocks) != expected_blocks:
        faults.append("after the install the blocks are in %s, not %s" % (sorted(blocks), sorted(expected_blocks)))
    faults += ["after the install " + f for f in user_lines_once(place)]
    if key == KEY_2:
        for trace in key_traces(place, (KEY_1,)):
            faults.append("after the install the earlier key is left: " + trace)
    for exposed in private_key_files(place, keys):
        faults.append("after the install the key is in %s, which others may read" % exposed)
    if not sweep.verify(place):
        faults.append("-verify -no-probe fails after the install")
    different = differences(references.installed[key], normalised(place, files_under(place["home"])))
    if different:
        faults.append("after the install, unlike a clean install: " + different)

    # 3. an uninstall
    uninstalled(sweep, references, point, place, faults, "after the uninstall")
    shutil.rmtree(place["top"], ignore_errors=True)
    return list(dict.fromkeys(generic(fault) for fault in faults))


def generic(fault):
    """A fault's text without what differs from run to run (a temporary
    name, a process id), so that the same fault reads the same."""
    fault = re.sub(r"\.holder\.\d+", ".holder.<pid>", fault)
    fault = re.sub(r"plenko-syntax-[A-Za-z0-9]{6}", "plenko-syntax-XXXXXX", fault)
    return re.sub(r"\.plenko-[A-Za-z0-9]{6}(?![A-Za-z0-9])", ".plenko-XXXXXX", fault)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--installer", required=True)
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--stand-ins", required=True)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--only", choices=sorted(OPERATIONS))
    parser.add_argument("--fixture", choices=sorted(FIXTURES))
    args = parser.parse_args()
    args.installer, args.gateway, args.stand_ins = (os.path.abspath(p) for p in (args.installer, args.gateway, args.stand_ins))
    if os.environ.get("PLENKO_CRASH_POINTS") != "1":
        print("crash_points: skipped: set PLENKO_CRASH_POINTS=1 to run the sweep")
        return 77
    for tool in ("strace", "setpriv"):
        if not shutil.which(tool):
            print("crash_points: skipped: %s is not installed (make deps)" % tool)
            return 77
    if os.geteuid() != 0:
        print("crash_points: skipped: runs as root, to hand the home to an ordinary account")
        return 77

    sweep = Sweep(args)
    try:
        fixtures = [args.fixture] if args.fixture else list(FIXTURES)
        operations = [args.only] if args.only else list(OPERATIONS)
        references = {fixture: References(sweep, fixture) for fixture in fixtures}
        points = []
        for fixture in fixtures:
            for operation in operations:
                # The operation unkilled first: what its next runs give is
                # what every point of it is held to.
                points.append({"operation": operation, "fixture": fixture, "call": "none", "n": 0, "path": ""})
                points += count_points(sweep, operation, fixture)
        print("crash_points: %d points (gateway %s)" % (len(points), sweep.origin), flush=True)
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            results = list(pool.map(lambda p: check_point(sweep, references[p["fixture"]], p), points))
    finally:
        sweep.close()

    # What the operation unkilled breaks, it breaks at every point: said
    # once, and a point is faulty for what it breaks beyond that.
    unkilled = {(p["fixture"], p["operation"]): faults for p, faults in zip(points, results) if p["call"] == "none"}
    for (fixture, operation), faults in sorted(unkilled.items()):
        for fault in faults:
            print("FAULT %s %s, not killed: %s" % (fixture, operation, fault))
    results = [faults if p["call"] == "none" else [f for f in faults if f not in unkilled[(p["fixture"], p["operation"])]]
               for p, faults in zip(points, results)]

    summary = {}
    faulty = 0
    for point, faults in zip(points, results):
        row = summary.setdefault((point["fixture"], point["operation"], point["call"]), [0, 0])
        row[0] += 1
        if faults:
            row[1] += 1
            faulty += 1
            if point["call"] == "none":
                continue
            print("FAULT %s %s %s=%d (%s)" % (point["fixture"], point["operation"], point["call"], point["n"],
                                             point["path"]))
            for fault in faults:
                print("    " + fault)
    print("\n%-14s %-10s %-10s %6s %6s" % ("home", "operation", "call", "points", "faults"))
    for (fixture, operation, call), (count, bad) in sorted(summary.items()):
        print("%-14s %-10s %-10s %6d %6d" % (fixture, operation, call, count, bad))
    print("\nfirst broken invariant, by count:")
    firsts = {}
    for faults in results:
        if faults:
            firsts[faults[0]] = firsts.get(faults[0], 0) + 1
    for first, count in sorted(firsts.items(), key=lambda item: -item[1]):
        print("%5d  %s" % (count, first))
    print("\ncrash_points: %d of %d points left a fault" % (faulty, len(points)))
    return 1 if faulty else 0


if __name__ == "__main__":
    sys.exit(main())
