// The libraries of the other languages (de-DE\kvlors.dll) against the
// English one: the same version, a text for every English text, and every
// dialog template and menu with the same controls, so the program works the
// same in every language.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/ResourceStrings.h"
#include "resource.h"
#include "support/TestSupport.h"

namespace {

using KVLO::CModule;
using KVLO::CResourceLibrary;
using KVLOTest::Narrow;

// Each language named here needs a kvlors.dll in a folder of that name under the executable
// directory.
const wchar_t* const kLanguages[] = {L"de-DE"};

std::wstring LibraryPath(const std::wstring& language) {
  // An empty language names the English library next to the executable; "de-DE" gives
  // de-DE\kvlors.dll.
  const std::wstring name = language.empty() ? L"kvlors.dll" : language + L"\\kvlors.dll";
  return KVLO::PathInDirectory(KVLO::GetExecutableDirectory(), name.c_str());
}

CModule LoadImage(const std::wstring& path) {
  // Loaded as a data file and image resource, so none of the library's code runs and only its
  // resources are read.
  return CModule(::LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
}

BOOL CALLBACK AddName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR names) {
  // Only integer ids are collected, and named resources are skipped. Returning TRUE keeps the
  // enumeration going.
  if (IS_INTRESOURCE(name)) {
    reinterpret_cast<std::set<UINT>*>(names)->insert(
        static_cast<UINT>(reinterpret_cast<ULONG_PTR>(name)));
  }
  return TRUE;
}

std::set<UINT> ResourceIds(HMODULE module, LPCWSTR type) {
  std::set<UINT> names;
  ::EnumResourceNamesW(module, type, AddName, reinterpret_cast<LONG_PTR>(&names));
  return names;
}

// The texts of the string table: id -> text.
std::map<UINT, std::wstring> Strings(HMODULE module) {
  std::map<UINT, std::wstring> texts;
  // String resources come in blocks of 16 numbered from 1. Block n holds ids (n-1)*16 to n*16-1,
  // so block 3 holds ids 32 to 47.
  for (UINT block : ResourceIds(module, RT_STRING)) {
    for (UINT id = (block - 1) * 16; id < block * 16; ++id) {
      const wchar_t* text = nullptr;
      // With a buffer length of 0, LoadStringW stores a pointer to the text inside the resource
      // and returns its length. That text is not zero-terminated, so the length bounds the copy.
      const int length = ::LoadStringW(module, id, reinterpret_cast<LPWSTR>(&text), 0);
      // A length of 0 means this id has no text, so unused slots of a block are left out of the
      // map.
      if (length > 0) texts[id] = std::wstring(text, static_cast<size_t>(length));
    }
  }
  return texts;
}

// The controls of an extended dialog template: "<id> <class>" in order.
class CTemplateReader {
 public:
  explicit CTemplateReader(const BYTE* data) : m_at(data) {}
  WORD Word() { return Read<WORD>(); }
  DWORD Dword() { return Read<DWORD>(); }
  // A name or ordinal: "#<n>" for an ordinal.
  std::wstring NameOrOrdinal() {
    // 0 means no entry, and 0xFFFF is followed by an ordinal. Any other word is the first
    // character of a zero-terminated string.
    const WORD first = Word();
    if (first == 0) return {};
    if (first == 0xFFFF) return L"#" + std::to_wstring(Word());
    std::wstring text(1, static_cast<wchar_t>(first));
    for (WORD c = Word(); c != 0; c = Word()) text += static_cast<wchar_t>(c);
    return text;
  }
  void Skip(size_t bytes) { m_at += bytes; }
  void AlignDword(const BYTE* base) {
    while ((m_at - base) % 4 != 0) ++m_at;
  }

 private:
  template <class T>
  T Read() {
    T value;
    // memcpy reads the value whatever its alignment, since template fields are packed.
    memcpy(&value, m_at, sizeof(T));
    m_at += sizeof(T);
    return value;
  }
  const BYTE* m_at;
};

std::vector<std::string> Controls(HMODULE module, UINT id) {
  HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(id), RT_DIALOG);
  if (found == nullptr) return {"missing"};
  const BYTE* base = static_cast<const BYTE*>(::LockResource(::LoadResource(module, found)));
  CTemplateReader reader(base);
  // An extended template starts with version 1 and signature 0xFFFF. Anything else comes back as a
  // single string, so the comparison fails visibly.
  if (reader.Word() != 1 || reader.Word() != 0xFFFF) return {"not an extended template"};
  reader.Dword();  // help id
  reader.Dword();  // extended style
  const DWORD style = reader.Dword();
  const WORD count = reader.Word();
  // Skips x, y, cx and cy.
  reader.Skip(4 * sizeof(short));
  reader.NameOrOrdinal();  // menu
  reader.NameOrOrdinal();  // class
  reader.NameOrOrdinal();  // title
  if (style & (DS_SETFONT | DS_SHELLFONT)) {
    // Skips point size and weight, then the italic and charset bytes.
    reader.Skip(2 * sizeof(WORD) + 2);
    reader.NameOrOrdinal();  // typeface
  }
  std::vector<std::string> controls;
  for (WORD i = 0; i < count; ++i) {
    // Each item starts on a DWORD boundary counted from the start of the template.
    reader.AlignDword(base);
    reader.Dword();  // help id
    reader.Dword();  // extended style
    const DWORD itemStyle = reader.Dword();
    reader.Skip(4 * sizeof(short));
    const DWORD itemId = reader.Dword();
    const std::wstring itemClass = reader.NameOrOrdinal();
    reader.NameOrOrdinal();  // text
    // The word gives the byte count of the item's creation data, which is skipped.
    reader.Skip(reader.Word());
    // Only the high word of the style is kept, so window styles are compared and class-specific
    // bits are not. Predefined classes read as "#<n>".
    controls.push_back(std::to_string(static_cast<int>(itemId)) + " " + Narrow(itemClass) + " " +
                       std::to_string(itemStyle & 0xFFFF0000u));
  }
  return controls;
}

TEST(LanguageLibraryTest, EveryLanguageHasEveryTextDialogAndMenuOfTheEnglishLibrary) {
  CModule english = LoadImage(LibraryPath({}));
  ASSERT_TRUE(english.IsValid()) << Narrow(LibraryPath({}));
  const std::map<UINT, std::wstring> englishTexts = Strings(english.Get());
  // IDS_LAST must have a text; otherwise the English library is reported as incomplete.
  ASSERT_TRUE(englishTexts.count(IDS_LAST)) << "the English library is incomplete";
  for (const wchar_t* language : kLanguages) {
    SCOPED_TRACE(Narrow(language));
    const std::wstring path = LibraryPath(language);
    CResourceLibrary checked;
    // CResourceLibrary::Load must accept the library, on top of the raw load below.
    ASSERT_EQ(checked.Load(path), STATUS_SUCCESS) << Narrow(path);
    CModule translated = LoadImage(path);
    ASSERT_TRUE(translated.IsValid());

    const std::map<UINT, std::wstring> texts = Strings(translated.Get());
    for (const auto& [id, text] : englishTexts) {
      const auto found = texts.find(id);
      // Every English id needs a translated text, and that text must not be empty.
      EXPECT_TRUE(found != texts.end() && !found->second.empty()) << "no text " << id;
    }
    for (const auto& [id, text] : texts) EXPECT_TRUE(englishTexts.count(id)) << "extra text " << id;
    // The separator is stored in jobs: the same in every language.
    EXPECT_EQ(texts.at(IDS_COMMAND_SEPARATOR), englishTexts.at(IDS_COMMAND_SEPARATOR));

    for (LPCWSTR type : {RT_DIALOG, RT_MENU, RT_BITMAP, RT_GROUP_ICON}) {
      EXPECT_EQ(ResourceIds(translated.Get(), type), ResourceIds(english.Get(), type));
    }
    for (UINT dialog : ResourceIds(english.Get(), RT_DIALOG)) {
      // A dialog missing from one library yields "missing" and so differs from the other library's
      // control list.
      EXPECT_EQ(Controls(translated.Get(), dialog), Controls(english.Get(), dialog))
          << "dialog " << dialog;
    }
  }
}

}  // namespace
