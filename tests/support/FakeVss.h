// An in-process stand-in for the Volume Shadow Copy Service, handed to the
// shadow copy code as its backup components factory. It holds the requester
// to the documented contract and records every breach as a test failure:
//   - InitializeForBackup first and once; SetBackupState before
//     PrepareForBackup; StartSnapshotSet before AddToSnapshotSet (whose volume
//     name ends in a backslash); PrepareForBackup waited for before
//     DoSnapshotSet;
//   - every async object waited for before its last reference goes;
//   - AbortBackup when a backup ends after StartSnapshotSet or
//     PrepareForBackup without a snapshot;
//   - every snapshot deleted before its backup components are released;
//   - every snapshot property record given back through
//     FreeSnapshotProperties;
//   - no call on an object after its last Release, no over-release, and no
//     call of a method the program has no use for.
// Objects are never freed before the fake itself, so a late call is caught
// instead of crashing. References() and the other counters let a test assert
// that everything was given back; the destructor reports what was not.
//
// Snapshots are real folders: at DoSnapshotSet every snapshot of the set gets
// a folder "snapN" below the snapshot root, and each folder registered with
// Freeze for that volume is copied into it at its own path below the drive
// (C:\work\src goes to <root>snapN\work\src). The snapshot device object is
// that folder's NT path (\??\C:\...\snapN), so a reader that puts the device
// object in place of the volume reads the frozen copy; a change made to the
// source after the snapshot does not show there. DeleteSnapshots removes the
// folder. Copies keep attributes and times; reparse points are not copied.
//
// Thread-safe: the pass threads may call it from several threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devices/VssComponentsFactory.h"

namespace KVLOTest {

// The steps at which the fake can be told to fail.
enum class VssStep {
  kCreate,                   // the factory's Create answers the failure
  kInitializeForBackup,      // InitializeForBackup answers the failure
  kIsVolumeSupported,        // IsVolumeSupported answers the failure
  kVolumeNotSupported,       // IsVolumeSupported succeeds with "not supported"
  kStartSnapshotSet,         // StartSnapshotSet answers the failure
  kAddToSnapshotSet,         // AddToSnapshotSet answers the failure
  kPrepareForBackup,         // PrepareForBackup answers the failure
  kPrepareStatus,            // PrepareForBackup's async object reports the failure
  kPrepareCancelled,         // PrepareForBackup's async object reports VSS_S_ASYNC_CANCELLED
  kDoSnapshotSet,            // DoSnapshotSet answers the failure
  kDoSnapshotStatus,         // DoSnapshotSet's async object reports the failure
  kGetSnapshotProperties,    // GetSnapshotProperties answers the failure
  kPropertiesWithoutDevice,  // GetSnapshotProperties succeeds without a device object
};

class CFakeVss : public KVLO::CVssComponentsFactory {
 public:
  // Snapshot folders go below `snapshotRoot`, an existing directory (DOS
  // path, with or without a trailing backslash).
  explicit CFakeVss(std::wstring snapshotRoot);
  // Reports as test failures references still held, property records not
  // freed and snapshots not deleted; then removes what is left.
  ~CFakeVss() override;
  CFakeVss(const CFakeVss&) = delete;
  CFakeVss& operator=(const CFakeVss&) = delete;

  // Copies `folder` (C:\...) into every snapshot of `serviceVolume` (the name
  // given to AddToSnapshotSet, compared without regard to case), or of every
  // volume when it is empty.
  void Freeze(std::wstring folder, std::wstring serviceVolume = {});
  // From now on `step` fails with `result` (for the status steps, the status
  // the async object reports).
  void FailAt(VssStep step, HRESULT result = E_FAIL);
  void ClearFailures();

  HRESULT Create(IVssBackupComponents** components) override;
  void FreeSnapshotProperties(VSS_SNAPSHOT_PROP* properties) override;

  // Method names of the calls made, in order, across all objects
  // ("Create", "InitializeForBackup", ..., "FreeSnapshotProperties").
  std::vector<std::wstring> Calls() const;
  size_t CallCount(const std::wstring& name) const;
  // Volume names given to IsVolumeSupported and to AddToSnapshotSet.
  std::vector<std::wstring> VolumesQueried() const;
  std::vector<std::wstring> VolumesAdded() const;
  // Breaches of the contract seen so far (each was also a test failure).
  std::vector<std::wstring> Violations() const;

  // References held on all objects the fake handed out.
  long References() const;
  size_t ComponentsCreated() const;
  // Snapshots made and not yet deleted.
  size_t SnapshotsAlive() const;
  // Strings of property records not yet given back.
  size_t PropertiesOutstanding() const;
  // The DOS path of the frozen copy of `path` (C:\...) inside the snapshot
  // whose device object is `deviceObject`.
  static std::wstring FrozenCopyOf(const std::wstring& deviceObject, const std::wstring& path);

 private:
  class CAsync;
  class CComponents;
  struct Snapshot {
    VSS_ID id{};
    VSS_ID setId{};
    std::wstring volume;
    std::wstring folder;  // DOS path, no trailing backslash
    const CComponents* owner = nullptr;
    bool made = false;
    bool deleted = false;
  };

  void Violation(const std::wstring& text);
  void Record(const wchar_t* call);
  bool Failing(VssStep step, HRESULT* result) const;
  CAsync* NewAsync(const wchar_t* operation, HRESULT status);
  wchar_t* Allocate(const std::wstring& text);
  void MakeSnapshotFolder(Snapshot& snapshot);
  void RemoveSnapshotFolder(Snapshot& snapshot);

  mutable std::recursive_mutex m_mutex;
  std::wstring m_root;
  std::vector<std::pair<std::wstring, std::wstring>> m_frozen;  // folder, volume
  std::map<VssStep, HRESULT> m_failures;
  std::vector<std::unique_ptr<CComponents>> m_components;
  std::vector<std::unique_ptr<CAsync>> m_asyncs;
  std::vector<std::unique_ptr<Snapshot>> m_snapshots;
  std::set<wchar_t*> m_strings;
  std::vector<std::wstring> m_calls;
  std::vector<std::wstring> m_queried;
  std::vector<std::wstring> m_added;
  std::vector<std::wstring> m_violations;
  unsigned m_nextSnapshot = 1;
  unsigned m_nextId = 0;
};

}  // namespace KVLOTest
