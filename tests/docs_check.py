#!/usr/bin/env python3
"""Checks that the documentation keeps up with the code.

  docs_check.py report-lines SOURCE_DIR TROUBLESHOOTING_MD
      Every FAIL and NOTE text the -verify report can print (the literal
      texts given to failLine and noteLine, the probe's error texts, the
      programs' table) has its entry in the troubleshooting page; a line
      that wraps another line's text ("in <folder>: " + its text) has an
      entry for its own fixed words.
  docs_check.py flags INSTALLER MAN_PAGE README
      The flags the man page documents are those `INSTALLER -h` lists, and
      the README's flag list names them in the listing's order.
  docs_check.py man-page GROFF MAN_PAGE
      The manual page renders as mdoc without a warning, with its sections.
  docs_check.py quick-start README DEMO_SCRIPT
      Every command of the README's quick start is run by the demo script.

Exits 0 when all holds, 1 with a message for each thing that does not.
"""
import os
import re
import subprocess
import sys
from pathlib import Path

# A fixed fragment this long names its line kind on its own; a call whose
# fragments are all shorter takes its text from a table (below).
DISTINCTIVE = 20
# Shorter fragments ("in", " (") say nothing and are not looked for.
MEANINGFUL = 5


# ---- reading C++ expressions -------------------------------------------

def skip_string(text, i):
    """The index after the string or character literal that starts at i."""
    quote = text[i]
    i += 1
    while text[i] != quote:
        i += 2 if text[i] == "\\" else 1
    return i + 1


def argument_at(text, start):
    """The first argument of the call whose '(' is at start - 1, and the
    index where it ends."""
    depth = 0
    i = start
    while True:
        c = text[i]
        if c in "\"'":
            i = skip_string(text, i)
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return text[start:i], i
            depth -= 1
        elif c in ",;" and depth == 0:
            return text[start:i], i
        i += 1


def terms(expression):
    """The top-level operands of a + chain, in order."""
    parts, depth, i, begin = [], 0, 0, 0
    while i < len(expression):
        c = expression[i]
        if c in "\"'":
            i = skip_string(expression, i)
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "+" and depth == 0:
            parts.append(expression[begin:i].strip())
            begin = i + 1
        i += 1
    parts.append(expression[begin:].strip())
    return [p for p in parts if p]


LITERAL = re.compile(r'^(?:"(?:[^"\\]|\\.)*"\s*)+$', re.S)
ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'"}


def literal_text(term):
    """The text of a term made only of string literals, else None."""
    term = re.sub(r"^std::string(?:_view)?\((.*)\)$", r"\1", term.strip(), flags=re.S)
    if not LITERAL.match(term):
        return None
    pieces = re.findall(r'"((?:[^"\\]|\\.)*)"', term, re.S)
    return "".join(re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(1)), p) for p in pieces)


def definition(text, name, before):
    """The initializer of the local `std::string name = ...` (or a
    reference, `const std::string& name = ...`) nearest before."""
    pattern = re.compile(r"(?:const\s+)?(?:std::string|auto)(?:\s*&\s*|\s+)" + re.escape(name) + r"\s*=\s*")
    found = None
    for match in pattern.finditer(text, 0, before):
        found = match
    if found is None:
        return None
    expression, _ = argument_at(text, found.end())
    return expression


def fixed_text(text, expression, at, depth=0):
    """The expression as a list of literal texts, None standing for each
    part that varies; local variables are read through."""
    out = []
    for term in terms(expression):
        literal = literal_text(term)
        if literal is not None:
            out.append(literal)
            continue
        if re.fullmatch(r"[A-Za-z_]\w*", term) and depth < 4:
            initializer = definition(text, term, at)
            if initializer is not None:
                out.extend(fixed_text(text, initializer, at, depth + 1))
                continue
        out.append(None)
    return out


def fragments(parts):
    """The fixed stretches of a text: literals between the varying parts."""
    joined, stretches = "", []
    for part in parts + [None]:
        if part is None:
            if joined.strip():
                stretches.append(joined.strip())
            joined = ""
        else:
            joined += part
    return stretches


# ---- the report's texts --------------------------------------------------

def calls(text, names):
    """(name, first argument, offset) of each call of one of names."""
    for match in re.finditer(r"\b(" + "|".join(names) + r")\(", text):
        line_start = text.rfind("\n", 0, match.start()) + 1
        if text[line_start:match.start()].lstrip().startswith("//"):
            continue
        argument, _ = argument_at(text, match.end())
        yield match.group(1), argument, match.start()


def source_file(source, name):
    """The one file of that name under source, in whichever folder."""
    found = sorted(source.rglob(name))
    if len(found) != 1:
        raise SystemExit(f"{len(found)} files named {name} under {source}, expected one")
    return found[0]


def probe_texts(source):
    """The fixed texts of the probe's errors, which -verify prints as FAIL
    lines: the messages its own code makes, and the origin refusal."""
    found = []
    for name in ("scope_validation.cpp", "gateway_rules.cpp"):
        text = source_file(source, name).read_text()
        if name == "gateway_rules.cpp":
            text = text[text.find("Error vendorRefusal"):]
            text = text[:text.find("\n}\n")]
        for _, argument, at in calls(text, ["makeError", "wrapError", "transportFailure"]):
            found += [f for f in fragments(fixed_text(text, argument, at)) if len(f) >= MEANINGFUL]
        found += [m for m in re.findall(r'constexpr std::string_view \w+ = "([^"]+)"', text) if len(m) >= MEANINGFUL]
    return found


def program_texts(source):
    """What the program lines name: each kind of a folder's programs, as the
    literals of the programs' finders begin it."""
    text = source_file(source, "claude_code_programs.cpp").read_text()
    code = "\n".join(re.sub(r"(^|\s)//\s.*$", "", line) for line in text.splitlines())
    found = set()
    for literal in re.findall(r'"((?:[^"\\]|\\.)*)"', code):
        if literal.startswith(("this folder's ", "the plugin ", " from this folder's")):
            found.add(literal.strip(" ("))
    return sorted(found)


TABLES = {
    "probed.result.error().message": probe_texts,
    "program.what": program_texts,
}


def wrapper_pattern(text, argument, at):
    """For an expression ending in another line's text (`x.text`) after
    fixed words, a pattern its heading's text begins with; else None."""
    parts = terms(argument)
    if len(parts) < 2 or not re.fullmatch(r"[A-Za-z_]\w*\.text", parts[-1]):
        return None
    pieces = fixed_text(text, " + ".join(parts[:-1]), at)
    if not any(p and p.strip() for p in pieces):
        return None
    return re.compile("".join(r"<[^>]+>" if p is None else re.escape(p) for p in pieces))


def headings(page):
    """Each heading of the page without its #s and backticks, as its verdict
    words ("FAIL", "NOTE", "FAIL or NOTE") and the text after them."""
    found = []
    for line in page.splitlines():
        if line.startswith("#"):
            head, _, body = line.lstrip("#").replace("`", "").strip().partition(": ")
            found.append((head, body))
    return found


def in_order(heading, wanted):
    at = 0
    for piece in wanted:
        at = heading.find(piece, at)
        if at < 0:
            return False
        at += len(piece)
    return True


def check_report_lines(source, page_path):
    page = Path(page_path).read_text()
    heads = headings(page)
    flat = " ".join(page.replace("`", "").split())
    problems, kinds = [], 0
    for path in sorted(Path(source).rglob("*.cpp")):
        if path.name.endswith("_test.cpp") or path.name == "report_lines.cpp":
            continue
        text = path.read_text()
        for name, argument, at in calls(text, ["failLine", "noteLine"]):
            verdict = "FAIL:" if name == "failLine" else "NOTE:"
            where = f"{path.name}:{text.count(chr(10), 0, at) + 1}"
            pieces = [f for f in fragments(fixed_text(text, argument, at)) if len(f) >= MEANINGFUL]
            kinds += 1
            if os.environ.get("DOCS_CHECK_LIST"):
                print(f"{where}: {verdict} {' … '.join(pieces)}")
            if any(len(f) >= DISTINCTIVE for f in pieces):
                if not any(verdict[:-1] in head.split() and in_order(body, pieces) for head, body in heads):
                    problems.append(f"{where}: no entry in {page_path} for the {verdict[:-1]} line "
                                    f"'{' … '.join(pieces)}' (a heading '{verdict} …' holding these texts in order)")
                continue
            # Another line's text behind fixed words of its own: an entry
            # for those words, each varying part written <like this>.
            wrapped = wrapper_pattern(text, argument, at)
            if wrapped is not None:
                if not any(verdict[:-1] in head.split() and wrapped.match(body) for head, body in heads):
                    problems.append(f"{where}: no entry in {page_path} for the {verdict[:-1]} lines it wraps "
                                    f"(a heading '{verdict} {wrapped.pattern}…')")
                continue
            resolved = argument
            if re.fullmatch(r"\s*[A-Za-z_]\w*\s*", argument):
                resolved = definition(text, argument.strip(), at) or argument
            table = next((key for key in TABLES if key in resolved), None)
            if table is None:
                problems.append(f"{where}: cannot tell the fixed text of this {verdict[:-1]} line ({argument.strip()}); "
                                f"give it a literal text, or teach {Path(__file__).name} the table it comes from")
                continue
            for entry in TABLES[table](Path(source)):
                if entry not in flat:
                    problems.append(f"{where}: no entry in {page_path} for '{entry}' ({table})")
    if kinds == 0:
        problems.append(f"no failLine or noteLine call found under {source}")
    return problems


# ---- flags ---------------------------------------------------------------

def listed_flags(installer):
    run = subprocess.run([installer, "-h"], capture_output=True, text=True, timeout=30)
    listing = run.stdout + run.stderr
    flags = []
    for line in listing.splitlines():
        match = re.match(r"  (-[\w-]+(?:, -[\w-]+)*)", line)
        if match:
            flags.append(tuple(flag.lstrip("-") for flag in match.group(1).split(", ")))
    return flags


def check_flags(installer, man_path, readme_path):
    problems = []
    listed = listed_flags(installer)
    if not listed:
        return [f"{installer} -h lists no flags"]
    # -h and -help print the listing and are not in it.
    from_listing = {name for names in listed for name in names} | {"h", "help"}
    man = Path(man_path).read_text()
    from_man = set()
    for line in man.splitlines():
        if line.startswith(".It Fl "):
            from_man |= set(re.findall(r"Fl ([\w-]+)", line))
    for name in sorted(from_listing - from_man):
        problems.append(f"{man_path}: -{name} is in the usage listing but has no '.It Fl {name}' entry")
    for name in sorted(from_man - from_listing):
        problems.append(f"{man_path}: -{name} is documented but the usage listing has no such flag")

    readme = Path(readme_path).read_text()
    block = re.search(r"^## Flags\n\n((?:    .*\n|\n)+)", readme, re.M)
    if block is None:
        problems.append(f"{readme_path}: no flag list under '## Flags'")
    else:
        in_readme = [tuple(f.lstrip("-") for f in m.split(", "))
                     for m in re.findall(r"^      (-[\w-]+(?:, -[\w-]+)*)", block.group(1), re.M)]
        if in_readme != listed:
            problems.append(f"{readme_path}: the flag list names {['-' + n[0] for n in in_readme]}, "
                            f"the usage listing {['-' + n[0] for n in listed]}")
    return problems


# ---- the quick start -----------------------------------------------------

def check_quick_start(readme_path, demo_path):
    readme = Path(readme_path).read_text()
    section = re.search(r"^## Quick start\n(.*?)^## ", readme, re.M | re.S)
    if section is None:
        return [f"{readme_path}: no '## Quick start' section"]
    commands = []
    for line in section.group(1).splitlines():
        if line.startswith("    ") and not line.strip().startswith(("app=", "man ")):
            commands.append(re.sub(r"\s+#.*$", "", line.strip()))
    if len(commands) < 3:
        return [f"{readme_path}: the quick start shows {len(commands)} commands, expected install, check and remove"]
    demo = Path(demo_path).read_text()

    def runs(command):
        # The whole command, not the start of a longer one: a shell word
        # boundary on both sides.
        return re.search(r"(?:^|[;|&(]|\s)" + re.escape(command) + r"(?=\s*(?:$|[;|&)]))", demo, re.M)

    return [f"{demo_path} does not run the README's quick-start command: {c}" for c in commands if not runs(c)]


# ---- the manual page renders -------------------------------------------

def check_man_page(groff, man_path):
    """groff reads the page as mdoc with every warning on, and says nothing;
    the page renders with each section the reader expects."""
    problems = []
    quiet = subprocess.run([groff, "-ww", "-mandoc", "-z", man_path], capture_output=True, text=True, timeout=60)
    if quiet.returncode != 0 or quiet.stderr.strip():
        problems.append(f"{man_path}: groff -ww -mandoc: {quiet.stderr.strip() or f'exit status {quiet.returncode}'}")
    shown = subprocess.run([groff, "-mandoc", "-Tutf8", man_path], capture_output=True, text=True, timeout=60)
    plain = re.sub(r"\x1b\[[0-9;]*m|.\x08", "", shown.stdout)  # no bold, no underline
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
                    "EXAMPLES", "SEE ALSO"):
        if not re.search(r"^" + re.escape(section) + r"\s*$", plain, re.M):
            problems.append(f"{man_path}: the rendered page has no {section} section")
    return problems


def main(argv):
    checks = {"report-lines": check_report_lines, "flags": check_flags, "quick-start": check_quick_start,
              "man-page": check_man_page}
    if len(argv) < 2 or argv[1] not in checks:
        print(__doc__, file=sys.stderr)
        return 2
    problems = checks[argv[1]](*argv[2:])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
