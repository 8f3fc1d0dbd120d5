"""Checks the package's definitions as made for this build: the
distribution definition parses, names the one component package with the
app's identifier and version (those of the app's Info.plist), installs for
the whole system with no scripts and no choices, on the build's minimum
macOS; the component definition puts the app into /Applications, not
relocatable, upgraded in place."""
import plistlib
import re
import sys
import xml.etree.ElementTree as ElementTree

distribution_path, component_path, info_path, deployment_target, project_version = sys.argv[1:6]
with open(info_path, "rb") as file:
    info = plistlib.load(file)
identifier = info["CFBundleIdentifier"]
version = info["CFBundleShortVersionString"]

problems = []


def expect(what, found, wanted):
    if found != wanted:
        problems.append(f"{what} is {found!r}, not {wanted!r}")


expect("Info.plist's CFBundleShortVersionString", version, project_version)
expect("Info.plist's CFBundleVersion", info.get("CFBundleVersion"), project_version)

root = ElementTree.parse(distribution_path).getroot()
expect("the distribution's root element", root.tag, "installer-gui-script")
product = root.find("product")
expect("the product's id", product.get("id") if product is not None else None, identifier)
expect("the product's version", product.get("version") if product is not None else None, version)
options = root.find("options")
options = options.attrib if options is not None else {}
expect("options require-scripts", options.get("require-scripts"), "false")
expect("options customize", options.get("customize"), "never")
if not options.get("hostArchitectures"):
    problems.append("options name no hostArchitectures (an Apple silicon Mac would ask for Rosetta)")
domains = root.find("domains")
domains = domains.attrib if domains is not None else {}
expect("domains enable_localSystem", domains.get("enable_localSystem"), "true")
expect("domains enable_currentUserHome", domains.get("enable_currentUserHome"), "false")
minimum = root.find("volume-check/allowed-os-versions/os-version")
expect("the minimum macOS", minimum.get("min") if minimum is not None else None, deployment_target)
packages = [ref for ref in root.iter("pkg-ref") if (ref.text or "").strip()]
if len(packages) != 1:
    problems.append(f"{len(packages)} component packages named, not 1")
else:
    expect("the component package", packages[0].text.strip(), "plenko-installer-component.pkg")
    expect("the component's id", packages[0].get("id"), identifier)
    expect("the component's version", packages[0].get("version"), version)
choices = {choice.get("id") for choice in root.iter("choice")}
for line in root.iter("line"):
    if line.get("choice") not in choices:
        problems.append(f"the outline names a choice that is not there: {line.get('choice')!r}")
for choice in root.iter("choice"):
    for ref in choice.iter("pkg-ref"):
        expect("a choice's package", ref.get("id"), identifier)

with open(component_path, "rb") as file:
    components = plistlib.load(file)
if not isinstance(components, list) or len(components) != 1:
    problems.append("the component definition is not an array of one bundle")
else:
    bundle = components[0]
    expect("RootRelativeBundlePath", bundle.get("RootRelativeBundlePath"), "Applications/plenko-installer.app")
    expect("BundleIsRelocatable", bundle.get("BundleIsRelocatable"), False)
    expect("BundleOverwriteAction", bundle.get("BundleOverwriteAction"), "upgrade")

for path in (distribution_path, component_path):
    with open(path, encoding="utf-8") as file:
        if re.search(r"@[A-Z_]+@", file.read()):
            problems.append(f"{path} holds a value that was not filled in")
for problem in problems:
    print(f"package: {problem}", file=sys.stderr)
sys.exit(1 if problems else 0)
