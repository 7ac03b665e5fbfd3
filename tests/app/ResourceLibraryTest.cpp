#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Handles.h"
#include "core/Platform.h"
#include "resource.h"
#include "ui/Window.h"

namespace KVLO::Test {
namespace {

// What the program needs of its resource library: templates with the
// controls it drives (and of the kind it drives them as), the menu, the
// icon, the images and the strings, in a library of version 1.1.1.

std::wstring LibraryPath() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring result = path;
  return result.substr(0, result.find_last_of(L'\\') + 1) + L"kvlors.dll";
}

class ResourceLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library.Reset(::LoadLibraryExW(LibraryPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_TRUE(library) << ::GetLastError();
  }
  // The bytes of resource `id` of `type`; empty when it is missing.
  std::vector<BYTE> Bytes(const wchar_t* type, UINT id) const {
    HRSRC found = ::FindResourceW(library.Get(), MAKEINTRESOURCEW(id), type);
    HGLOBAL loaded = found ? ::LoadResource(library.Get(), found) : nullptr;
    const auto* data = static_cast<const BYTE*>(loaded ? ::LockResource(loaded) : nullptr);
    if (data == nullptr) return {};
    return std::vector<BYTE>(data, data + ::SizeofResource(library.Get(), found));
  }
  CModule library;
};

// A control of a dialog template: its identifier and its kind, the window
// class with the button style for buttons.
struct Control {
  DWORD id;
  std::wstring kind;
  bool operator<(const Control& other) const {
    return id != other.id ? id < other.id : kind < other.kind;
  }
};

std::wstring Upper(std::wstring text) {
  if (!text.empty()) ::CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

std::wstring ButtonKind(DWORD style) {
  switch (style & BS_TYPEMASK) {
    case BS_PUSHBUTTON:
    case BS_DEFPUSHBUTTON:
      return L"push";
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
      return L"check";
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON:
      return L"radio";
    case BS_GROUPBOX:
      return L"frame";
    default:
      return L"button";
  }
}

// Reads the items of an extended dialog template; false when it is not one.
class CTemplateReader {
 public:
  explicit CTemplateReader(const std::vector<BYTE>& data) : m_data(data) {}

  bool Read(std::set<Control>& controls) {
    if (Word() != 1 || Word() != 0xFFFF) return false;
    Skip(8);  // help id, extended style
    const DWORD style = Dword();
    const WORD count = Word();
    Skip(8);    // x, y, cx, cy
    SzOrOrd();  // menu
    SzOrOrd();  // class
    SzOrOrd();  // title
    if (style & DS_SETFONT) {
      Skip(6);  // size, weight, italic, charset
      SzOrOrd();
    }
    for (WORD i = 0; i < count && m_ok; ++i) {
      m_at = (m_at + 3) & ~size_t{3};
      Skip(8);  // help id, extended style
      const DWORD itemStyle = Dword();
      Skip(8);  // x, y, cx, cy
      const DWORD id = Dword();
      std::wstring kind = SzOrOrd();
      SzOrOrd();  // title
      Skip(Word());
      // Class names compare without case; the predefined ones may be ordinals.
      if (kind == L"#128") kind = L"Button";
      if (kind == L"#129") kind = L"Edit";
      if (kind == L"#130") kind = L"Static";
      if (kind == L"#133") kind = L"ComboBox";
      kind = Upper(kind);
      if (kind == L"BUTTON") kind = Upper(ButtonKind(itemStyle));
      if (id != 0xFFFF && id != 0xFFFFFFFF) controls.insert({id, kind});
    }
    return m_ok;
  }

 private:
  WORD Word() {
    WORD value = 0;
    Copy(&value, sizeof(value));
    return value;
  }
  DWORD Dword() {
    DWORD value = 0;
    Copy(&value, sizeof(value));
    return value;
  }
  void Copy(void* target, size_t size) {
    if (m_at + size > m_data.size()) {
      m_ok = false;
      return;
    }
    std::memcpy(target, m_data.data() + m_at, size);
    m_at += size;
  }
  void Skip(size_t size) {
    m_at += size;
    if (m_at > m_data.size()) m_ok = false;
  }
  // A string, an ordinal ("#n") or nothing ("").
  std::wstring SzOrOrd() {
    WORD first = Word();
    if (first == 0xFFFF) return L"#" + std::to_wstring(Word());
    std::wstring text;
    for (WORD c = first; c != 0 && m_ok; c = Word()) text += static_cast<wchar_t>(c);
    return text;
  }

  const std::vector<BYTE>& m_data;
  size_t m_at = 0;
  bool m_ok = true;
};

TEST_F(ResourceLibraryTest, TheTemplatesHoldTheControlsTheProgramDrives) {
  const wchar_t* const list = L"SysListView32";
  const wchar_t* const picker = L"SysDateTimePick32";
  struct Expected {
    UINT templateId;
    std::vector<Control> controls;
  };
  const Expected expected[] = {
      {202, {{1010, L"Edit"}, {IDOK, L"push"}, {IDCANCEL, L"push"}}},
      {203,
       {{1000, list},
        {1001, L"push"},
        {1002, L"push"},
        {1003, L"push"},
        {1011, L"push"},
        {1005, L"radio"},
        {1006, L"radio"},
        {1007, L"radio"},
        {1012, L"ComboBox"},
        {1049, L"check"},
        {1052, L"check"}}},
      {204,
       {{1017, L"Edit"},
        {1021, L"check"},
        {1022, L"Edit"},
        {1023, L"check"},
        {1024, L"check"},
        {1051, L"Static"},
        {1061, L"radio"},
        {1062, L"radio"},
        {1063, L"Edit"},
        {1064, L"msctls_updown32"}}},
      {205, {{1019, list}, {1050, L"push"}}},
      {206, {{1009, L"push"}, {1014, L"push"}, {1048, L"push"}, {1020, L"frame"}}},
      {207, {{1026, L"radio"},  {1027, L"radio"},  {1028, L"radio"},  {1029, L"radio"},
             {1030, L"radio"},  {1031, picker},    {1043, picker},    {1032, L"Static"},
             {1045, L"Static"}, {1034, L"Static"}, {1033, L"Edit"},   {1035, L"check"},
             {1036, L"check"},  {1037, L"check"},  {1038, L"check"},  {1039, L"check"},
             {1040, L"check"},  {1041, L"check"},  {1042, L"Static"}, {1053, L"Edit"},
             {1054, L"Static"}, {1055, L"Static"}, {1056, L"Edit"},   {1058, L"msctls_updown32"}}},
  };
  for (const Expected& dialog : expected) {
    std::vector<BYTE> data = Bytes(RT_DIALOG, dialog.templateId);
    ASSERT_FALSE(data.empty()) << dialog.templateId;
    std::set<Control> controls;
    ASSERT_TRUE(CTemplateReader(data).Read(controls)) << dialog.templateId;
    for (const Control& control : dialog.controls) {
      std::wstring found;
      for (const Control& item : controls) found += item.id == control.id ? item.kind : L"";
      EXPECT_EQ(found, Upper(control.kind))
          << "template " << dialog.templateId << " control " << control.id;
    }
  }
  // A page the sheet gets after it was made (the extended page) is no
  // larger than one it starts with (the start page, always there): a
  // property sheet does not grow for a page added later.
  const auto size = [&](UINT templateId) {
    const std::vector<BYTE> data = Bytes(RT_DIALOG, templateId);
    return data.size() < 26 ? SIZE{0, 0}
                            : SIZE{*reinterpret_cast<const short*>(&data[22]),
                                   *reinterpret_cast<const short*>(&data[24])};
  };
  const SIZE extended = size(204);
  const SIZE start = size(207);
  EXPECT_GT(extended.cx, 0);
  EXPECT_LE(extended.cx, start.cx);
  EXPECT_LE(extended.cy, start.cy);
}

TEST_F(ResourceLibraryTest, MenuIconImagesStringsAndVersionArePresent) {
  // Menu 201: its first submenu offers the commands the main window handles,
  // restoring it first.
  CMenu menu(::LoadMenuW(library.Get(), MAKEINTRESOURCEW(201)));
  ASSERT_TRUE(menu);
  HMENU popup = ::GetSubMenu(menu.Get(), 0);
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(::GetMenuItemID(popup, 0), static_cast<UINT>(SC_RESTORE));
  for (UINT command : {1046u, 1009u, 1048u}) {
    EXPECT_NE(::GetMenuState(popup, command, MF_BYCOMMAND), static_cast<UINT>(-1)) << command;
  }

  // Icon 200 in every size the shell and the window ask for.
  std::vector<BYTE> group = Bytes(RT_GROUP_ICON, 200);
  ASSERT_GE(group.size(), 6u);
  std::set<int> sizes;
  const WORD images = *reinterpret_cast<const WORD*>(&group[4]);
  for (WORD i = 0; i < images && 6u + 14u * (i + 1) <= group.size(); ++i) {
    const BYTE width = group[6 + 14 * i];
    sizes.insert(width == 0 ? 256 : width);
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 20, 24, 32, 48, 256}));

  for (UINT bitmap : {132u, 134u, 145u, 179u, 181u, 301u}) {
    EXPECT_FALSE(Bytes(RT_BITMAP, bitmap).empty()) << bitmap;
  }
  // The strips: PNG images 16 pixels high and a whole number of 16 x 16
  // images wide.
  for (UINT strip : {133u, 155u}) {
    std::vector<BYTE> png = Bytes(L"PNG", strip);
    ASSERT_GE(png.size(), 24u) << strip;
    EXPECT_EQ(std::memcmp(png.data() + 1, "PNG", 3), 0) << strip;
    const auto bigEndian = [&](size_t at) {
      return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    };
    EXPECT_EQ(bigEndian(20), 16) << strip;
    EXPECT_GT(bigEndian(16), 16) << strip;
    EXPECT_EQ(bigEndian(16) % 16, 0) << strip;
    // The states: idle, succeeded, failed, cannot run, overdue.
    if (strip == 155u) {
      EXPECT_EQ(bigEndian(16), 5 * 16);
    }
  }

  // Every string the program and the runner use.
  for (const auto& [first, last] : {std::pair<UINT, UINT>{IDS_FIRST, IDS_PROGRAM_LAST},
                                    std::pair<UINT, UINT>{IDS_CLI_FIRST, IDS_LAST}}) {
    for (UINT id = first; id <= last; ++id) {
      const wchar_t* text = nullptr;
      EXPECT_GT(::LoadStringW(library.Get(), id, reinterpret_cast<LPWSTR>(&text), 0), 0) << id;
    }
  }

  // File version 1.1.x.
  const std::wstring path = LibraryPath();
  DWORD ignored = 0;
  std::vector<BYTE> info(::GetFileVersionInfoSizeW(path.c_str(), &ignored));
  ASSERT_FALSE(info.empty());
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), 1);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), 1);
  EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), 1);
}

}  // namespace
}  // namespace KVLO::Test
