#include "plugin/sinks/sink_settings.h"

#include <gtest/gtest.h>

#include "plugin/sinks/sink_test_support.h"

namespace {

using qm::sinks_test::SinkEntry;
using qm::sinks_test::TempInstall;

TEST(SinkSettingsTest, NoSinksKeyGivesAnEmptyList) {
  TempInstall install;
  install.Write({});
  CQMSRVSinkSettings settings;
  std::vector<std::u16string> names = {u"stale"};
  EXPECT_EQ(settings.GetSinkNames(names), 1);
  EXPECT_TRUE(names.empty());
  std::u16string dll = u"unchanged";
  EXPECT_EQ(settings.GetSinkControlDllName(u"Http", dll), 0);
  EXPECT_EQ(dll, u"unchanged");
  EXPECT_EQ(settings.IsSinkActive(u"Http"), 0u);
}

TEST(SinkSettingsTest, NamesInEnumerationOrderUpToAnOverlongName) {
  TempInstall install;
  // Subkeys enumerate case-insensitively sorted; a name of 256 characters ends the list.
  const std::string overlong = "M" + std::string(255, 'x');
  install.Write({{"zeta"}, {"Alpha"}, {"beta"}, {overlong}, {"Omega"}});
  CQMSRVSinkSettings settings;
  std::vector<std::u16string> names;
  EXPECT_EQ(settings.GetSinkNames(names), 1);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta"}));

  const std::string longest = "M" + std::string(254, 'x');  // 255 characters still fit
  install.Write({{"Alpha"}, {longest}, {"Omega"}});
  EXPECT_EQ(settings.GetSinkNames(names), 1);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[1].size(), 255u);
  EXPECT_EQ(names[2], u"Omega");
}

TEST(SinkSettingsTest, ActiveValue) {
  struct Case {
    const char* value;  // ".reg" value text, or null for none
    uint32_t expected;
  } cases[] = {
      {nullptr, 0},            // missing: inactive
      {"dword:00000000", 0},   //
      {"dword:00000002", 2},   // any nonzero number is active
      {"hex:01,00,00,00", 1},  // the type is not checked
      {"hex:01", 1},           // whatever the value's size: a flag of one byte is set
      {"hex:01,00", 1},        //
      {"hex:00", 0},           //
      {"hex:00,00,00,00,00,00,00,00", 0},
      {"hex(b):00,00,00,00,01,00,00,00", 1},  // a 64-bit number with only high bits set
      {"hex(b):02,00,00,00,00,00,00,00", 2},
      {"hex:", 0},      // no bytes at all
      {"\"1\"", 0x31},  // "1" and its NUL are four bytes: read as a number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(none)");
    TempInstall install;
    std::string extra = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sinks\\S]\r\n";
    if (c.value != nullptr) extra += std::string("\"Active\"=") + c.value + "\r\n";
    install.Write({}, extra);
    CQMSRVSinkSettings settings;
    EXPECT_EQ(settings.IsSinkActive(u"S"), c.expected);
    EXPECT_EQ(settings.IsSinkActive(u"s"), settings.IsSinkActive(u"S")) << "names ignore case";
  }
}

TEST(SinkSettingsTest, SinkControlFitsIn127Characters) {
  TempInstall install;
  const std::string fits(127, 'a');
  const std::string tooLong(128, 'b');
  install.Write({{"Fits", 1u, fits}, {"TooLong", 1u, tooLong}, {"Missing", 1u}});
  CQMSRVSinkSettings settings;
  std::u16string dll = u"unchanged";
  EXPECT_EQ(settings.GetSinkControlDllName(u"TooLong", dll), 0);
  EXPECT_EQ(dll, u"unchanged");
  EXPECT_EQ(settings.GetSinkControlDllName(u"Missing", dll), 0);
  EXPECT_EQ(dll, u"unchanged");
  EXPECT_EQ(settings.GetSinkControlDllName(u"Fits", dll), 1);
  EXPECT_EQ(dll, std::u16string(127, u'a'));
  EXPECT_EQ(CQMSRVSinkSettings::SinkRegistryKey(u"Fits"), u"SOFTWARE\\Quillmarsh\\Sinks\\Fits");
}

}  // namespace
