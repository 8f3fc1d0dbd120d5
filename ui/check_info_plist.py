"""Checks the bundle's Info.plist as made for this build: a valid property
list whose minimum macOS is the build's deployment target, and which says
why the installer reaches the local network (macOS 15 asks)."""
import plistlib
import sys

path, deployment_target = sys.argv[1], sys.argv[2]
with open(path, "rb") as file:
    info = plistlib.load(file)

problems = []
if info.get("LSMinimumSystemVersion") != deployment_target:
    problems.append(f"LSMinimumSystemVersion is {info.get('LSMinimumSystemVersion')!r}, not {deployment_target!r}")
if not info.get("NSLocalNetworkUsageDescription", "").strip():
    problems.append("NSLocalNetworkUsageDescription is missing")
if info.get("CFBundleExecutable") != "plenko-installer":
    problems.append("CFBundleExecutable is not plenko-installer")
if info.get("LSUIElement") is not True:
    problems.append("LSUIElement is not true (the status app has no Dock icon)")
for key, value in info.items():
    if isinstance(value, str) and "${" in value:
        problems.append(f"{key} was not filled in: {value}")
for problem in problems:
    print(f"Info.plist: {problem}", file=sys.stderr)
sys.exit(1 if problems else 0)
