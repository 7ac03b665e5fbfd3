/*
 * Answers a volume's drive letter from the mount manager and keeps each answer in a per-volume
 * map, so repeated calls for one volume ask only once.
 */
#include "files/VolumeLetters.h"

#include "core/LogFile.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("VolumeLetters");

namespace KVLO {

std::wstring CVolumeLetters::Get(const std::wstring& volume) {
  auto cached = m_letters.find(volume);
  if (cached != m_letters.end()) return cached->second;
  wchar_t letter = 0;
  NTSTATUS status = Storage::GetDriveLetterFromMountMgr(volume, &letter);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"%s::GetVolumeId() '%s' %08x", m_owner, volume.c_str(), status);
    return {};
  }
  // A volume without a letter is remembered as empty too, so it is not asked again until Clear().
  std::wstring text = letter ? std::wstring(1, letter) : std::wstring();
  m_letters[volume] = text;
  return text;
}

}  // namespace KVLO
