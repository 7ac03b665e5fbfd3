// The parts of the Virtual Disk Service's COM interface this program uses,
// declared from the published reference of the service (the Win32 "vds.h"
// reference pages and the [MS-VDS] protocol, whose opnums give the slot
// order). The toolchain's own header for the service does not compile.
//
// Interfaces list every method in slot order, also those the program never
// calls, because a slot's position is what a call uses. Parameters of
// methods the program does not call are typed loosely where their
// structures are not needed (pointers to opaque structures); the slot and
// the calling convention are what matter.
//
// Structures follow the documented member order with the platform's natural
// alignment; the static_asserts pin the x64 layout.
#pragma once

#include <cstddef>

#include "core/Platform.h"

namespace KVLO {

// Identifier of a disk-service object (provider, pack, disk, volume, ...).
using VDS_OBJECT_ID = GUID;

// Enumerations whose members the program does not name are kept as their
// 32-bit representation.
using VDS_DISK_STATUS = LONG;
using VDS_LUN_RESERVE_MODE = LONG;
using VDS_HEALTH = LONG;
using VDS_STORAGE_BUS_TYPE = LONG;
using VDS_PARTITION_STYLE = LONG;
using VDS_VOLUME_TYPE = LONG;
using VDS_VOLUME_STATUS = LONG;
using VDS_TRANSITION_STATE = LONG;
using VDS_FILE_SYSTEM_TYPE = LONG;
using VDS_PACK_STATUS = LONG;
using VDS_DISK_EXTENT_TYPE = LONG;
using VDS_RECOVER_ACTION = LONG;

// IVdsService::QueryProviders masks.
constexpr DWORD VDS_QUERY_SOFTWARE_PROVIDERS = 0x1;
// The masks are bits, so 0x1 | 0x2 = 0x3 asks QueryProviders for both kinds of provider in one
// call.
constexpr DWORD VDS_QUERY_HARDWARE_PROVIDERS = 0x2;

// IVdsService::GetObject object types.
enum VDS_OBJECT_TYPE : LONG {
  // The values come from the service and do not follow position, so a member added here takes its
  // documented number, not the next free one.
  VDS_OT_UNKNOWN = 0,
  VDS_OT_PROVIDER = 1,
  VDS_OT_PACK = 10,
  VDS_OT_VOLUME = 11,
  VDS_OT_VOLUME_PLEX = 12,
  VDS_OT_DISK = 13,
};

// Subjects of a notification (VDS_NOTIFICATION::objectType).
enum VDS_NOTIFICATION_TARGET_TYPE : LONG {
  VDS_NTT_UNKNOWN = 0,
  // PACK, VOLUME and DISK have the same numbers (10, 11, 13) as their VDS_OT_ counterparts in
  // VDS_OBJECT_TYPE.
  VDS_NTT_PACK = 10,
  VDS_NTT_VOLUME = 11,
  VDS_NTT_DISK = 13,
  VDS_NTT_PARTITION = 60,
  VDS_NTT_DRIVE_LETTER = 61,
  VDS_NTT_FILE_SYSTEM = 62,
  VDS_NTT_MOUNT_POINT = 63,
  // Listed out of numeric order; only the values matter, and ArrivalOf's switch acts on 10, 11 and
  // 13 alone.
  VDS_NTT_SUB_SYSTEM = 30,
  VDS_NTT_CONTROLLER = 31,
  VDS_NTT_DRIVE = 32,
};

// Events of the notifications (the ulEvent member of each kind).
constexpr ULONG VDS_NF_PACK_ARRIVE = 1;
// Each kind has its own block of numbers: pack 1 to 3, volume 4 to 7, disk 8 to 10, partition 11
// to 13.
constexpr ULONG VDS_NF_PACK_DEPART = 2;
constexpr ULONG VDS_NF_PACK_MODIFY = 3;
constexpr ULONG VDS_NF_VOLUME_ARRIVE = 4;
constexpr ULONG VDS_NF_VOLUME_DEPART = 5;
constexpr ULONG VDS_NF_VOLUME_MODIFY = 6;
constexpr ULONG VDS_NF_VOLUME_REBUILDING_PROGRESS = 7;
constexpr ULONG VDS_NF_DISK_ARRIVE = 8;
constexpr ULONG VDS_NF_DISK_DEPART = 9;
constexpr ULONG VDS_NF_DISK_MODIFY = 10;
constexpr ULONG VDS_NF_PARTITION_ARRIVE = 11;
constexpr ULONG VDS_NF_PARTITION_DEPART = 12;
constexpr ULONG VDS_NF_PARTITION_MODIFY = 13;

// GetProperties of IVdsPack fills it; the pointer needs 8-byte alignment on x64, and pwszName
// starts right after the 16-byte id without padding.
struct VDS_PACK_PROP {
  VDS_OBJECT_ID id;
  LPWSTR pwszName;
  VDS_PACK_STATUS status;
  ULONG ulFlags;
};

// GetProperties of IVdsDisk fills it. The union takes the 16 bytes of its larger member, the GUID,
// with only 4-byte alignment.
struct VDS_DISK_PROP {
  VDS_OBJECT_ID id;
  VDS_DISK_STATUS status;
  VDS_LUN_RESERVE_MODE ReserveMode;
  VDS_HEALTH health;
  DWORD dwDeviceType;
  DWORD dwMediaType;
  ULONGLONG ullSize;
  ULONG ulBytesPerSector;
  ULONG ulSectorsPerTrack;
  ULONG ulTracksPerCylinder;
  ULONG ulFlags;
  VDS_STORAGE_BUS_TYPE BusType;
  VDS_PARTITION_STYLE PartitionStyle;
  // The two members overlap: dwSignature covers only the first 4 of the union's 16 bytes.
  union {
    DWORD dwSignature;
    GUID DiskGuid;
  };
  LPWSTR pwszDiskAddress;
  LPWSTR pwszName;
  LPWSTR pwszFriendlyName;
  LPWSTR pwszAdaptorName;
  LPWSTR pwszDevicePath;
};

// The four LONGs after the id end exactly at 32, so ullSize needs no padding.
struct VDS_VOLUME_PROP {
  VDS_OBJECT_ID id;
  VDS_VOLUME_TYPE type;
  VDS_VOLUME_STATUS status;
  VDS_HEALTH health;
  VDS_TRANSITION_STATE TransitionState;
  ULONGLONG ullSize;
  ULONG ulFlags;
  VDS_FILE_SYSTEM_TYPE RecommendedFileSystemType;
  LPWSTR pwszName;
};

// QueryExtents of IVdsDisk returns an array of these, so its 80-byte size is the step from one
// element to the next.
struct VDS_DISK_EXTENT {
  VDS_OBJECT_ID diskId;
  VDS_DISK_EXTENT_TYPE type;
  ULONGLONG ullOffset;
  ULONGLONG ullSize;
  VDS_OBJECT_ID volumeId;
  VDS_OBJECT_ID plexId;
  ULONG memberIdx;
};

// The notification kinds: every kind starts with its event; the object id
// follows it.
struct VDS_PACK_NOTIFICATION {
  ULONG ulEvent;
  VDS_OBJECT_ID packId;
};
struct VDS_DISK_NOTIFICATION {
  ULONG ulEvent;
  VDS_OBJECT_ID diskId;
};
// At 40 bytes it is the largest kind, and it sets the size of VDS_NOTIFICATION's union.
struct VDS_VOLUME_NOTIFICATION {
  ULONG ulEvent;
  VDS_OBJECT_ID volumeId;
  VDS_OBJECT_ID plexId;
  ULONG ulPercentCompleted;
};
// The only kind with a 64-bit member. Its ullOffset gives the whole union 8-byte alignment.
struct VDS_PARTITION_NOTIFICATION {
  ULONG ulEvent;
  VDS_OBJECT_ID diskId;
  ULONGLONG ullOffset;
};
// wcLetter takes 2 bytes at offset 4, and the GUID's 4-byte alignment pads it to 8.
struct VDS_DRIVE_LETTER_NOTIFICATION {
  ULONG ulEvent;
  WCHAR wcLetter;
  VDS_OBJECT_ID volumeId;
};
struct VDS_FILE_SYSTEM_NOTIFICATION {
  ULONG ulEvent;
  VDS_OBJECT_ID volumeId;
  DWORD dwPercentCompleted;
};
struct VDS_MOUNT_POINT_NOTIFICATION {
  ULONG ulEvent;
  VDS_OBJECT_ID volumeId;
};
// The hardware-provider kinds share one shape: event and object id.
struct VDS_SUB_SYSTEM_NOTIFICATION {
  ULONG ulEvent;
  VDS_OBJECT_ID subSystemId;
};
struct VDS_CONTROLLER_NOTIFICATION {
  ULONG ulEvent;
  VDS_OBJECT_ID controllerId;
};
struct VDS_DRIVE_NOTIFICATION {
  ULONG ulEvent;
  VDS_OBJECT_ID driveId;
};
struct VDS_LUN_NOTIFICATION {
  ULONG ulEvent;
  VDS_OBJECT_ID LunId;
};
struct VDS_PORT_NOTIFICATION {
  ULONG ulEvent;
  VDS_OBJECT_ID portId;
};
struct VDS_PORTAL_NOTIFICATION {
  ULONG ulEvent;
  VDS_OBJECT_ID portalId;
};
struct VDS_TARGET_NOTIFICATION {
  ULONG ulEvent;
  VDS_OBJECT_ID targetId;
};
struct VDS_PORTAL_GROUP_NOTIFICATION {
  ULONG ulEvent;
  VDS_OBJECT_ID portalGroupId;
};
// The one kind without an object id; action follows the event.
struct VDS_SERVICE_NOTIFICATION {
  ULONG ulEvent;
  VDS_RECOVER_ACTION action;
};

// objectType says which union member the service wrote; any other member shows the same bytes
// under another shape.
struct VDS_NOTIFICATION {
  VDS_NOTIFICATION_TARGET_TYPE objectType;
  union {
    VDS_PACK_NOTIFICATION Pack;
    VDS_DISK_NOTIFICATION Disk;
    VDS_VOLUME_NOTIFICATION Volume;
    VDS_PARTITION_NOTIFICATION Partition;
    VDS_DRIVE_LETTER_NOTIFICATION Letter;
    VDS_FILE_SYSTEM_NOTIFICATION FileSystem;
    VDS_MOUNT_POINT_NOTIFICATION MountPoint;
    VDS_SUB_SYSTEM_NOTIFICATION SubSystem;
    VDS_CONTROLLER_NOTIFICATION Controller;
    VDS_DRIVE_NOTIFICATION Drive;
    VDS_LUN_NOTIFICATION Lun;
    VDS_PORT_NOTIFICATION Port;
    VDS_PORTAL_NOTIFICATION Portal;
    VDS_TARGET_NOTIFICATION Target;
    VDS_PORTAL_GROUP_NOTIFICATION PortalGroup;
    VDS_SERVICE_NOTIFICATION Service;
  };
};

// Structures that appear only behind pointers of methods the program does
// not call.
struct VDS_SERVICE_PROP;
// Incomplete types: they can stand only behind pointers, so any code that needed their size or
// members would not compile until they are defined.
struct VDS_DRIVE_LETTER_PROP;
struct VDS_FILE_SYSTEM_TYPE_PROP;
struct VDS_PROVIDER_PROP;
struct VDS_LUN_INFORMATION;
struct VDS_INPUT_DISK;

// Declared only, so methods that return these pointers keep their slots without the interfaces'
// own tables.
struct IVdsAsync;
struct IEnumVdsObject;
struct IVdsService;
struct IVdsProvider;
struct IVdsPack;

// OnNotify is slot 3, after the three IUnknown slots. The sink in VdsAdviseSink.cpp implements it
// and answers QueryInterface for this interface and for IUnknown.
struct IVdsAdviseSink : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OnNotify(LONG lNumberOfNotifications,
                                             VDS_NOTIFICATION* pNotificationArray) = 0;
};

// Next returns up to celt objects as IUnknown pointers and their number in pcFetched. By COM
// enumerator convention each pointer returned is the caller's to release.
struct IEnumVdsObject : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, IUnknown** ppObjectArray,
                                         ULONG* pcFetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumVdsObject** ppEnum) = 0;
};

struct IVdsServiceLoader : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE LoadService(LPWSTR pwszMachineName,
                                                IVdsService** ppService) = 0;
};

// GetObject is also the name of a GDI macro; every file sees the same
// macro, so the slot keeps its place whatever the spelling becomes.
struct IVdsService : public IUnknown {
  // Slots are counted from 3, after IUnknown's: IsServiceReady 3, GetProperties 5, QueryProviders
  // 6, GetObject 9, Advise 15, Unadvise 16, ClearFlags 19; moving one line shifts every later
  // call.
  virtual HRESULT STDMETHODCALLTYPE IsServiceReady() = 0;
  virtual HRESULT STDMETHODCALLTYPE WaitForServiceReady() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_SERVICE_PROP* pServiceProp) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryProviders(DWORD masks, IEnumVdsObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryMaskedDisks(IEnumVdsObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryUnallocatedDisks(IEnumVdsObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetObject(VDS_OBJECT_ID ObjectId, VDS_OBJECT_TYPE type,
                                              IUnknown** ppObjectUnk) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryDriveLetters(WCHAR wcFirstLetter, DWORD count,
                                                      VDS_DRIVE_LETTER_PROP* pProps) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryFileSystemTypes(VDS_FILE_SYSTEM_TYPE_PROP** ppProps,
                                                         LONG* plNumberOfFileSystems) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reenumerate() = 0;
  virtual HRESULT STDMETHODCALLTYPE Refresh() = 0;
  virtual HRESULT STDMETHODCALLTYPE CleanupObsoleteMountPoints() = 0;
  // Unadvise takes the cookie that Advise returned, so the cookie has to be kept for as long as
  // the sink stays registered.
  virtual HRESULT STDMETHODCALLTYPE Advise(IVdsAdviseSink* pSink, DWORD* pdwCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reboot() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFlags(ULONG ulFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearFlags(ULONG ulFlags) = 0;
};

struct IVdsProvider : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_PROVIDER_PROP* pProviderProp) = 0;
};

// It derives from IUnknown directly, not from IVdsProvider, so QueryPacks is slot 3 of its own
// table and is reached through QueryInterface.
struct IVdsSwProvider : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryPacks(IEnumVdsObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreatePack(IVdsPack** ppPack) = 0;
};

// GetProperties (slot 3) fills VDS_PACK_PROP; QueryVolumes and QueryDisks are slots 5 and 6.
struct IVdsPack : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_PACK_PROP* pPackProp) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProvider(IVdsProvider** ppProvider) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryVolumes(IEnumVdsObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryDisks(IEnumVdsObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateVolume(VDS_VOLUME_TYPE type,
                                                 VDS_INPUT_DISK* pInputDiskArray,
                                                 LONG lNumberOfDisks, ULONG ulStripeSize,
                                                 IVdsAsync** ppAsync) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddDisk(VDS_OBJECT_ID DiskId,
                                            VDS_PARTITION_STYLE PartitionStyle,
                                            BOOL bAsHotSpare) = 0;
  virtual HRESULT STDMETHODCALLTYPE MigrateDisks(VDS_OBJECT_ID* pDiskArray, LONG lNumberOfDisks,
                                                 VDS_OBJECT_ID TargetPack, BOOL bForce,
                                                 BOOL bQueryOnly, HRESULT* pResults,
                                                 BOOL* pbRebootNeeded) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReplaceDisk(VDS_OBJECT_ID OldDiskId, VDS_OBJECT_ID NewDiskId,
                                                IVdsAsync** ppAsync) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveMissingDisk(VDS_OBJECT_ID DiskId) = 0;
  virtual HRESULT STDMETHODCALLTYPE Recover(IVdsAsync** ppAsync) = 0;
};

// QueryExtents, slot 6, returns *plNumberOfExtents elements of VDS_DISK_EXTENT, read with the
// 80-byte step pinned below.
struct IVdsDisk : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_DISK_PROP* pDiskProperties) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPack(IVdsPack** ppPack) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIdentificationData(VDS_LUN_INFORMATION* pLunInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryExtents(VDS_DISK_EXTENT** ppExtentArray,
                                                 LONG* plNumberOfExtents) = 0;
  virtual HRESULT STDMETHODCALLTYPE ConvertStyle(VDS_PARTITION_STYLE NewStyle) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFlags(ULONG ulFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearFlags(ULONG ulFlags) = 0;
};

// Slots run from GetProperties at 3, which fills the 56-byte VDS_VOLUME_PROP, to ClearFlags at 13.
struct IVdsVolume : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_VOLUME_PROP* pVolumeProperties) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPack(IVdsPack** ppPack) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryPlexes(IEnumVdsObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE Extend(VDS_INPUT_DISK* pInputDiskArray, LONG lNumberOfDisks,
                                           IVdsAsync** ppAsync) = 0;
  virtual HRESULT STDMETHODCALLTYPE Shrink(ULONGLONG ullNumberOfBytesToRemove,
                                           IVdsAsync** ppAsync) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddPlex(VDS_OBJECT_ID VolumeId, IVdsAsync** ppAsync) = 0;
  virtual HRESULT STDMETHODCALLTYPE BreakPlex(VDS_OBJECT_ID plexId, IVdsAsync** ppAsync) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemovePlex(VDS_OBJECT_ID plexId, IVdsAsync** ppAsync) = 0;
  virtual HRESULT STDMETHODCALLTYPE Delete(BOOL bForce) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFlags(ULONG ulFlags, BOOL bRevertOnClose) = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearFlags(ULONG ulFlags) = 0;
};

// Class of the service loader (a local server).
inline constexpr CLSID CLSID_VdsLoader = {
    0x9C38ED61, 0xD565, 0x4728, {0xAE, 0xEE, 0xC8, 0x09, 0x52, 0xF0, 0xEC, 0xDE}};

// inline constexpr gives each identifier one definition that every translation unit shares, so a
// comparison such as iid == IID_IVdsAdviseSink needs no separate definition file.
inline constexpr IID IID_IVdsServiceLoader = {
    0xE0393303, 0x90D4, 0x4A97, {0xAB, 0x71, 0xE9, 0xB6, 0x71, 0xEE, 0x27, 0x29}};
inline constexpr IID IID_IVdsService = {
    0x0818A8EF, 0x9BA9, 0x40D8, {0xA6, 0xF9, 0xE2, 0x28, 0x33, 0xCC, 0x77, 0x1E}};
inline constexpr IID IID_IEnumVdsObject = {
    0x118610B7, 0x8D94, 0x4030, {0xB5, 0xB8, 0x50, 0x08, 0x89, 0x78, 0x8E, 0x4E}};
inline constexpr IID IID_IVdsProvider = {
    0x10C5E575, 0x7984, 0x4E81, {0xA5, 0x6B, 0x43, 0x1F, 0x5F, 0x92, 0xAE, 0x42}};
inline constexpr IID IID_IVdsSwProvider = {
    0x9AA58360, 0xCE33, 0x4F92, {0xB6, 0x58, 0xED, 0x24, 0xB1, 0x44, 0x25, 0xB8}};
inline constexpr IID IID_IVdsPack = {
    0x3B69D7F5, 0x9D94, 0x4648, {0x91, 0xCA, 0x79, 0x93, 0x9B, 0xA2, 0x63, 0xBF}};
inline constexpr IID IID_IVdsDisk = {
    0x07E5C822, 0xF00C, 0x47A1, {0x8F, 0xCE, 0xB2, 0x44, 0xDA, 0x56, 0xFD, 0x06}};
inline constexpr IID IID_IVdsVolume = {
    0x88306BB2, 0xE71F, 0x478C, {0x86, 0xA2, 0x79, 0xDA, 0x20, 0x0A, 0x0F, 0x11}};
// The sink's QueryInterface compares against this value; if it were different, a request for the
// sink interface would get E_NOINTERFACE.
inline constexpr IID IID_IVdsAdviseSink = {
    0x8326CD1D, 0xCF59, 0x4936, {0xB7, 0x86, 0x5E, 0xFC, 0x08, 0x79, 0x8E, 0x25}};

// The x64 layout of the structures the service fills in.
static_assert(sizeof(VDS_OBJECT_ID) == 16);
// Traced: id 0 to 16, pwszName 16 to 24, status 24, ulFlags 28, end at 32 with no tail padding.
static_assert(sizeof(VDS_PACK_PROP) == 32);
static_assert(offsetof(VDS_PACK_PROP, pwszName) == 16);
static_assert(offsetof(VDS_PACK_PROP, ulFlags) == 28);
// Traced: id 0 to 16; status, ReserveMode, health, dwDeviceType and dwMediaType from 16 to 36;
// ullSize padded to 40; four ULONGs 48 to 64; BusType 64, PartitionStyle 68; union 72 to 88; five
// pointers 88 to 128.
static_assert(sizeof(VDS_DISK_PROP) == 128);
static_assert(offsetof(VDS_DISK_PROP, dwMediaType) == 32);
static_assert(offsetof(VDS_DISK_PROP, ullSize) == 40);
static_assert(offsetof(VDS_DISK_PROP, ulFlags) == 60);
static_assert(offsetof(VDS_DISK_PROP, BusType) == 64);
static_assert(offsetof(VDS_DISK_PROP, DiskGuid) == 72);
static_assert(offsetof(VDS_DISK_PROP, pwszDiskAddress) == 88);
static_assert(offsetof(VDS_DISK_PROP, pwszName) == 96);
static_assert(offsetof(VDS_DISK_PROP, pwszFriendlyName) == 104);
static_assert(offsetof(VDS_DISK_PROP, pwszAdaptorName) == 112);
static_assert(offsetof(VDS_DISK_PROP, pwszDevicePath) == 120);
// Traced: id 0 to 16, four LONGs 16 to 32, ullSize 32, ulFlags 40, RecommendedFileSystemType 44,
// pwszName 48 to 56.
static_assert(sizeof(VDS_VOLUME_PROP) == 56);
static_assert(offsetof(VDS_VOLUME_PROP, ullSize) == 32);
static_assert(offsetof(VDS_VOLUME_PROP, pwszName) == 48);
// Traced: diskId 0 to 16, type 16, padding to 24, ullOffset 24, ullSize 32, volumeId 40, plexId
// 56, memberIdx 72 to 76, then tail padding to 80 for 8-byte alignment.
static_assert(sizeof(VDS_DISK_EXTENT) == 80);
static_assert(offsetof(VDS_DISK_EXTENT, ullOffset) == 24);
static_assert(offsetof(VDS_DISK_EXTENT, volumeId) == 40);
static_assert(offsetof(VDS_DISK_EXTENT, memberIdx) == 72);
// 4 + 16 + 16 + 4 bytes with no padding, because a GUID needs only 4-byte alignment.
static_assert(sizeof(VDS_VOLUME_NOTIFICATION) == 40);
// Event 0 to 4, diskId 4 to 20, padding to 24 for ullOffset, end at 32.
static_assert(sizeof(VDS_PARTITION_NOTIFICATION) == 32);
// Event 0 to 4, wcLetter 4 to 6, 2 bytes of padding, volumeId 8 to 24.
static_assert(sizeof(VDS_DRIVE_LETTER_NOTIFICATION) == 24);
// The union is aligned for the partition kind's 64-bit offset: it starts at
// 8, and every kind's object id follows its event at 12.
static_assert(offsetof(VDS_NOTIFICATION, Pack) == 8);
static_assert(offsetof(VDS_NOTIFICATION, Pack.packId) == 12);
static_assert(offsetof(VDS_NOTIFICATION, Disk.diskId) == 12);
static_assert(offsetof(VDS_NOTIFICATION, Volume.volumeId) == 12);
// 8 bytes before the union plus its largest kind, the 40-byte volume notification. OnNotify steps
// through the service's array by this size, so with any other size every notification after the
// first would be misread.
static_assert(sizeof(VDS_NOTIFICATION) == 48);

}  // namespace KVLO
