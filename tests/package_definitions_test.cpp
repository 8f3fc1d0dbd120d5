// The package's component definition as pkgbuild reads it, read back with
// libplist: the app goes into /Applications and stays there.
#include <gtest/gtest.h>

#include "installer_fixture.h"
#include "property_list_reader.h"

namespace {

TEST(PackageDefinitions, ComponentPutsTheAppIntoApplications) {
  const auto components = property_list_reader::read(e2e::readFile(PLENKO_PACKAGE_DIRECTORY "/component.plist"));
  ASSERT_TRUE(components.has_value()) << "libplist cannot read it";
  ASSERT_EQ(components->kind, JsonValue::Kind::Array);
  ASSERT_EQ(components->items.size(), 1u);
  const JsonValue& bundle = components->items[0];
  const auto text = [&](std::string_view name) {
    const JsonValue* member = bundle.member(name);
    return member != nullptr ? member->text : std::string("(missing)");
  };
  EXPECT_EQ(text("RootRelativeBundlePath"), "Applications/plenko-installer.app");
  EXPECT_EQ(text("BundleIsRelocatable"), "false");
  EXPECT_EQ(text("BundleOverwriteAction"), "upgrade");
  EXPECT_EQ(text("BundleHasStrictIdentifier"), "true");
}

}  // namespace
