/*
 * Turns a device's fields into the texts shown in the device list and stored with a job.
 */
#include "devices/DeviceInformation.h"

#include "resource.h"

namespace KVLO {

std::wstring FormatSizeText(ULONGLONG bytes, const CResourceLibrary& strings) {
  UINT shifts = 0;
  // Each shift divides by 1024, rounding down. For example, 5,000,000 becomes 4882 after one shift
  // and 4 after two, so the text is "4" with the unit two resource IDs past IDS_UNIT_BYTES.
  while (bytes >= 1024 && shifts < 5) {
    bytes >>= 10;
    ++shifts;
  }
  return strings.Format(IDS_SIZE_FORMAT,
                        {std::to_wstring(bytes), strings.String(IDS_UNIT_BYTES + shifts)});
}

std::wstring CDeviceInformation::GetDisplayText(const CResourceLibrary& strings) const {
  std::wstring text = label;
  if (!text.empty()) text += L" - ";
  text += L"(";
  text += driveLetter ? driveLetter : L'-';
  text += L":)";
  if (!description.empty()) text += L" - " + description;
  if (freeSpace != 0) text += L" - " + FormatSizeText(freeSpace, strings);
  return text;
}

std::wstring CDeviceInformation::GetDescriptionText() const {
  std::wstring text = label;
  if (!description.empty()) {
    if (!text.empty()) text += L" - ";
    text += description;
  }
  return text;
}

}  // namespace KVLO
