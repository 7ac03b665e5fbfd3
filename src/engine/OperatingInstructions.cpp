// The criteria of a pass grouped by source volume: which volume each
// criterion lies on, in the key form the pass threads compare against, and
// the criterion relative to that volume's root.
#include <algorithm>
#include <map>

#include "core/LogFile.h"
#include "core/TextCase.h"
#include "engine/Worker.h"
#include "storage/Storage.h"

KVLO_LOG_MODULE("OperatingInstructions");

namespace KVLO {

namespace {

constexpr size_t kVolumeNameChars = 64;

// Upper case, without one final backslash: how catalogue names and roots are
// compared.
std::wstring ComparableName(const std::wstring& name) {
  std::wstring text = UpperCase(name);
  if (!text.empty() && text.back() == L'\\') text.pop_back();
  return text;
}

// The key of a catalogue entry: the volume GUID name of a local volume; a
// network remote name (or a volume the mount manager has no name for) is its
// own key. Network names are not asked about: that could wait on the network.
std::wstring VolumeKeyOf(const std::wstring& volume) {
  const Storage::PathForm form = Storage::ClassifyPath(volume).form;
  if (form != Storage::PathForm::kVolumeDevice && form != Storage::PathForm::kDiskPartition &&
      form != Storage::PathForm::kVolumeGuid && form != Storage::PathForm::kDrive) {
    return volume;
  }
  wchar_t name[kVolumeNameChars] = {};
  if (Storage::GetVolumeNameForVolumeMountPoint(volume.c_str(), kVolumeNameChars, name) !=
      STATUS_SUCCESS) {
    return volume;
  }
  return name;
}

}  // namespace

NTSTATUS CMainWorker::BuildOperatingInstructions(const std::vector<std::wstring>& criteria,
                                                 SourceMap& instructions,
                                                 std::vector<std::wstring>& absent) {
  instructions.clear();
  absent.clear();
  CDiskMgmt disks = Disks();
  // The known volumes: catalogue name -> key, and the name a volume-name
  // query answers (the key itself) -> key; the keys in catalogue order.
  std::map<std::wstring, std::wstring> catalogue;
  std::map<std::wstring, std::wstring> named;
  std::vector<std::wstring> keys;
  for (const std::wstring& volume : disks.GetVolumeDevices(true)) {
    const std::wstring key = VolumeKeyOf(volume);
    catalogue.emplace(ComparableName(volume), key);
    named.emplace(ComparableName(key), key);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }

  std::vector<std::wstring> sorted = criteria;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::wstring> allVolumes;
  for (const std::wstring& criterion : sorted) {
    if (criterion.empty()) continue;
    std::wstring root;
    if (!Storage::GetVolumeRoot(criterion, root, Storage::EnumNetworkConnections) || root.empty()) {
      allVolumes.push_back(criterion);
      continue;
    }
    KVLO_LOG(L"BuildOperatingInstructions() criteria device: %s", root.c_str());

    std::wstring device;
    size_t patternStart;
    const size_t colon = root.find(L':');
    if (colon != std::wstring::npos && colon >= 1) {
      device = disks.GetDeviceForDriveLetter(root[colon - 1]);
      patternStart = colon + 2;
    } else {
      device = root;
      patternStart = root.size() + (root.back() == L'\\' ? 0 : 1);
    }
    if (device.empty()) {
      // A drive that is not there (an unplugged disk): the others are saved.
      KVLO_LOG(L"BuildOperatingInstructions() GetVolumeDeviceName() failed, %s left out",
               criterion.c_str());
      absent.push_back(criterion);
      continue;
    }

    std::wstring key;
    auto entry = catalogue.find(ComparableName(device));
    if (entry != catalogue.end()) {
      key = entry->second;
    } else {
      wchar_t name[kVolumeNameChars] = {};
      const NTSTATUS status =
          Storage::GetVolumeNameForVolumeMountPoint(device.c_str(), kVolumeNameChars, name);
      KVLO_LOG(L"BuildOperatingInstructions() detect volume name %s %s %08x", device.c_str(),
               status == STATUS_SUCCESS ? name : L"-", StatusBits(status));
      if (status == STATUS_SUCCESS) entry = named.find(ComparableName(name));
      if (status != STATUS_SUCCESS || entry == named.end()) {
        absent.push_back(criterion);
        continue;
      }
      key = entry->second;
    }
    instructions[key].push_back(criterion.size() > patternStart ? criterion.substr(patternStart)
                                                                : std::wstring(L"*"));
  }

  if (!allVolumes.empty()) {
    for (const std::wstring& key : keys) {
      std::vector<std::wstring>& patterns = instructions[key];
      patterns.insert(patterns.end(), allVolumes.begin(), allVolumes.end());
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace KVLO
