// The drive letters of source volumes, asked of the mount manager once per
// volume and pass.
#pragma once

#include <map>
#include <string>

namespace KVLO {

class CVolumeLetters {
 public:
  // `owner` names the asking class in the log ("<owner>::GetVolumeId()").
  explicit CVolumeLetters(const wchar_t* owner) : m_owner(owner) {}

  // The letter of `volume` as a one-character string, empty when it has
  // none. A failed question is logged and answered empty without being
  // remembered, so the next call asks again.
  std::wstring Get(const std::wstring& volume);
  void Clear() { m_letters.clear(); }

 private:
  const wchar_t* m_owner;
  std::map<std::wstring, std::wstring> m_letters;
};

}  // namespace KVLO
