// The registry functions on Windows: keys written here with the system's own calls (into the
// Wine prefix's registry under the tests) are read back through the layer.
#include <gtest/gtest.h>

#include <string>

#include "platform/registry/registry.h"
#include "platform/win32.h"

namespace qm::platform {
namespace {

// One key per test process: ctest runs the cases of this file in parallel processes.
const std::u16string& TestKeyPath() {
  // Built once, on first use, so each fixture call and test body sees the same path. The digits of
  // the process id are ASCII, so widening them one char at a time is exact: process 4120 gets
  // SOFTWARE\QuillmarshLayerTest4120.
  static const std::u16string path = [] {
    const std::string id = std::to_string(::GetCurrentProcessId());
    return u"SOFTWARE\\QuillmarshLayerTest" + std::u16string(id.begin(), id.end());
  }();
  return path;
}

class RegistryWinTest : public ::testing::Test {
 protected:
  // Deletes the key before creating it, because process ids are reused and a run that died before
  // TearDown leaves its values behind; creating alone would open that old key. The result of the
  // delete is ignored, since normally there is nothing to remove.
  void SetUp() override {
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE_Native(), Wide(TestKeyPath().c_str()));
    ::HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE_Native(), Wide(TestKeyPath().c_str()), 0,
                                nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    // The registry takes sizes in bytes with the terminator counted: (5 + 1) * 2 = 12, the size
    // the value test expects back.
    const std::u16string text = u"Quill";
    ::RegSetValueExW(key, L"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * 2));
    const DWORD number = 0x12345678;
    ::RegSetValueExW(key, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                     sizeof number);
    // Created in the reverse of the order expected from enumeration, so creation order cannot pass
    // for alphabetical order.
    for (const wchar_t* sub : {L"beta", L"Alpha"}) {
      ::HKEY child = nullptr;
      ::RegCreateKeyExW(key, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr);
      ::RegCloseKey(child);
    }
    ::RegCloseKey(key);
  }
  void TearDown() override {
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE_Native(), Wide(TestKeyPath().c_str()));
  }

  // Converts the layer's handle to the system's type, so the fixture can write without going
  // through the functions under test.
  static ::HKEY HKEY_LOCAL_MACHINE_Native() {
    return reinterpret_cast<::HKEY>(qm::platform::HKEY_LOCAL_MACHINE);
  }
  // Both character types are 16 bits wide on Windows, so only the pointer type changes.
  static const wchar_t* Wide(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
};

TEST_F(RegistryWinTest, ReadsValuesWithTheWin32Contract) {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegOpenKeyEx(qm::platform::HKEY_LOCAL_MACHINE, TestKeyPath().c_str(), 0, kKeyRead, &key),
      kErrorSuccess);
  uint32_t type = 0;
  char16_t text[16] = {};
  uint32_t bytes = sizeof text;
  // Asks for "name" although the value was stored as "Name": lookup ignores case.
  ASSERT_EQ(RegQueryValueEx(key, u"name", nullptr, &type, reinterpret_cast<uint8_t*>(text), &bytes),
            kErrorSuccess);
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(std::u16string(text), u"Quill");
  EXPECT_EQ(bytes, 12u) << "a string comes with its NUL";

  // Claims 4 bytes of a buffer that really has 32, which forces the more-data result while the
  // size still comes back. The null type pointer also shows that the type is optional.
  uint32_t small = 4;
  EXPECT_EQ(
      RegQueryValueEx(key, u"Name", nullptr, nullptr, reinterpret_cast<uint8_t*>(text), &small),
      kErrorMoreData);
  EXPECT_EQ(small, 12u) << "the size needed is reported";

  uint32_t number = 0;
  bytes = sizeof number;
  ASSERT_EQ(
      RegQueryValueEx(key, u"Number", nullptr, &type, reinterpret_cast<uint8_t*>(&number), &bytes),
      kErrorSuccess);
  EXPECT_EQ(type, kRegDword);
  EXPECT_EQ(number, 0x12345678u);
  EXPECT_EQ(RegQueryValueEx(key, u"Missing", nullptr, nullptr, nullptr, &bytes),
            kErrorFileNotFound);
  EXPECT_EQ(RegCloseKey(key), kErrorSuccess);
}

TEST_F(RegistryWinTest, EnumeratesSubkeysAlphabetically) {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegOpenKeyEx(qm::platform::HKEY_LOCAL_MACHINE, TestKeyPath().c_str(), 0, kKeyRead, &key),
      kErrorSuccess);
  char16_t name[32];
  uint32_t length = 32;
  // The length counts characters, not bytes. Going in it is the capacity including the NUL, coming
  // out it excludes the NUL: 32 becomes 5 for "Alpha". A successful call overwrites it, hence the
  // reset before the next one.
  ASSERT_EQ(RegEnumKeyEx(key, 0, name, &length), kErrorSuccess);
  EXPECT_EQ(std::u16string(name, length), u"Alpha");
  length = 32;
  ASSERT_EQ(RegEnumKeyEx(key, 1, name, &length), kErrorSuccess);
  EXPECT_EQ(std::u16string(name, length), u"beta");
  length = 32;
  EXPECT_EQ(RegEnumKeyEx(key, 2, name, &length), kErrorNoMoreItems);
  // "Alpha" needs 6 characters with its NUL, so 3 is too few.
  length = 3;
  EXPECT_EQ(RegEnumKeyEx(key, 0, name, &length), kErrorMoreData);
  RegCloseKey(key);
}

TEST_F(RegistryWinTest, RefusesWritesMissingKeysAndBadPaths) {
  struct Case {
    const char16_t* subKey;
    uint32_t access;
    int32_t expected;
  };
  // A named string, because the case table keeps only the pointer from c_str() and the text must
  // outlive the loop.
  const std::u16string missing = TestKeyPath() + u"\\Missing";
  const Case cases[] = {
      {TestKeyPath().c_str(), 0x20006 /* KEY_WRITE */, kErrorAccessDenied},
      {missing.c_str(), kKeyRead, kErrorFileNotFound},
      {u"\\SOFTWARE", kKeyRead, kErrorBadPathname},
  };
  for (const Case& c : cases) {
    // Starts from a non-null value, so the null check below proves that the call itself cleared
    // the result.
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyEx(qm::platform::HKEY_LOCAL_MACHINE, c.subKey, 0, c.access, &key),
              c.expected);
    EXPECT_EQ(key, nullptr) << "a failed open leaves the result null";
  }
  // The layer answers for the predefined key without calling Windows.
  EXPECT_EQ(RegCloseKey(qm::platform::HKEY_LOCAL_MACHINE), kErrorSuccess);
  EXPECT_TRUE(RegistrySetupProblem().empty());
}

}  // namespace
}  // namespace qm::platform
