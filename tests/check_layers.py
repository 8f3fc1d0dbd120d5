#!/usr/bin/env python3
"""The installer's folders are layers: a unit includes only its own folder's
units and those of the layers below it, never one above, never one beside it
in the same row.

    check_layers.py INSTALLER_DIRECTORY

Exits 1 naming each include that breaks the rule, each folder the table does
not know, and each source file outside a layer's folder.
"""
import re
import sys
from pathlib import Path

# The layers, from the top; folders in one row are side by side and do not
# include each other.
LAYERS = [
    ("driver",),       # main, the run selection, the command line, prompts, the key's way in
    ("verify",),       # the -verify report and its JSON
    ("managed",),      # Claude Code's managed settings, configuration profiles
    ("claude_code", "macos"),  # Claude Code's files and judgement; dialogs, the status app at login
    ("environment", "gateway"),  # startup files and the install record; origin rules, the probe
    ("base",),         # text, errors, paths, child processes, file care, locks, JSON, property lists, report lines
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def row_of(folder):
    for row, folders in enumerate(LAYERS):
        if folder in folders:
            return row
    return None


def check(installer):
    problems = []
    for path in sorted(installer.rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        relative = path.relative_to(installer)
        if len(relative.parts) != 2:
            problems.append(f"{relative}: not in a layer's folder")
            continue
        folder = relative.parts[0]
        row = row_of(folder)
        if row is None:
            problems.append(f"{relative}: the folder {folder}/ is no layer (add it to LAYERS)")
            continue
        for included in INCLUDE.findall(path.read_text()):
            parts = Path(included).parts
            if len(parts) != 2 or not (installer / included).is_file():
                continue  # not one of the installer's units (a system, test-support or generated header)
            target = parts[0]
            target_row = row_of(target)
            if target == folder:
                continue
            if target_row is None or target_row <= row:
                where = "above" if target_row is not None and target_row < row else "beside"
                problems.append(f"{relative}: includes {included}, a layer {where} {folder}/")
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(Path(argv[1]))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
