// The program's client of the Virtual Disk Service: it lists the volumes of
// the disks the service reports, looks for the configured target disk and
// volume, and waits until such a disk arrives.
//
// One CVdsDiskManagement serves one list rebuild or one target search and is
// destroyed afterwards. It connects to the service at construction; the
// service loader comes through a seam so tests can hand in their own
// service, and the pauses the service needs around loading and releasing
// are settings (tests run them at 0).
//
// Threads: the caller's thread does all disk work. During a wait, one
// notification thread of this object registers the sink with the service;
// the service calls the sink on its own threads, and the sink only queues
// the arrival and sets an event. COM is used from the multithreaded
// apartment: the object joins it for the creating thread for its lifetime,
// and its notification thread joins it itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Handles.h"
#include "core/Platform.h"
#include "core/ThreadObject.h"
#include "devices/DeviceInformation.h"
#include "devices/VdsInterfaces.h"

namespace KVLO {

class CEventMedium;
class CStorageProbe;

// What arrived, and what a walk over the service's disks looks for.
constexpr int32_t ArrivalNone = 0;    // a plain look, no arrival
constexpr int32_t ArrivalVolume = 1;  // the object id is a volume's
constexpr int32_t ArrivalDisk = 2;    // the object id is a disk's
constexpr int32_t ArrivalPack = 3;    // the object id is a pack's

struct PendingArrival {
  VDS_OBJECT_ID objectId;
  int32_t kind;
};

class CVdsDiskManagement {
 public:
  // Hands out a new reference to a service loader, or the failure.
  using LoaderFactory = std::function<HRESULT(CComPtr<IVdsServiceLoader>& loader)>;

  struct Setup {
    // Empty: the service loader class as a local server.
    LoaderFactory createLoader;
    // After creating the loader (not when it could not be made).
    DWORD connectPauseMs = 1000;
    // Before and after releasing the loader and the service at destruction
    // (not when there are none: the user interface lists the devices on its
    // thread, where a machine without the service waited seconds for
    // nothing).
    DWORD releasePauseMs = 1000;
    // After the notification thread unregistered the sink.
    DWORD unadvisePauseMs = 100;
    // Where the disks looked at during an arrival are recorded; null: the
    // process's history.
    CEventMedium* history = nullptr;
    // What a listed disk or volume tells about itself; null: the devices.
    CStorageProbe* probe = nullptr;
  };

  // The service's notification sink. Reference counted; the service holds a
  // reference while the sink is registered. Until Attach and after Detach it
  // drops every notification. The pending arrivals and their lock live in
  // the sink, so a call the service makes after the wait ended never reaches
  // freed memory.
  class CVdsAdviseSink : public IVdsAdviseSink {
   public:
    // A sink with one reference, or null when memory runs out.
    static CVdsAdviseSink* Create();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // Queues volume, disk and pack arrivals and sets the arrival event;
    // logs and ignores every other notification. S_OK, also when detached;
    // E_INVALIDARG for a missing array; E_OUTOFMEMORY when an arrival
    // could not be queued.
    HRESULT STDMETHODCALLTYPE OnNotify(LONG count, VDS_NOTIFICATION* notifications) override;

    // Starts queueing, with no pending arrivals, and setting `arrivalEvent`.
    void Attach(HANDLE arrivalEvent);
    // Stops queueing; once it returns the event is no longer touched.
    void Detach();
    // Moves the pending arrivals out, oldest first.
    std::vector<PendingArrival> TakePending();

   protected:
    CVdsAdviseSink() = default;
    virtual ~CVdsAdviseSink() = default;

   private:
    LONG m_references = 1;
    CCriticalSection m_lock;
    HANDLE m_arrivalEvent = nullptr;
    std::vector<PendingArrival> m_pending;
  };

  // Connects: creates the loader, pauses, loads the local service. A
  // failure is kept (ConnectResult) and logged; the object then answers
  // every query as described below.
  CVdsDiskManagement();
  explicit CVdsDiskManagement(Setup setup);
  // Pauses, releases the sink, the events, the service and the loader,
  // pauses again.
  virtual ~CVdsDiskManagement();
  CVdsDiskManagement(const CVdsDiskManagement&) = delete;
  CVdsDiskManagement& operator=(const CVdsDiskManagement&) = delete;

  // HRESULT of the last connection step.
  HRESULT ConnectResult() const { return m_connectResult; }
  bool IsConnected() const { return m_service.IsValid(); }

  // Replaces `list` with one entry per volume of each disk that reports
  // itself hot-pluggable (every disk when `includeAll` is not 0) and whose
  // volume can be opened. STATUS_INVALID_PARAMETER without a service;
  // otherwise 0, or the status of the last step that failed for a disk or a
  // volume (those are left out).
  NTSTATUS ListTargetDevices(DeviceInformationList& list, ULONG includeAll);

  // Looks for the disk whose device path equals `devicePath` (compared
  // upper-cased) and its volume whose extent starts at `*offset` (any volume
  // of the disk when `offset` is null or 0). `name` receives the volume's
  // name, empty when none was found.
  //
  // `mode` not 0 looks once: the walk's result (0 when the disk was found,
  // even without such a volume; STATUS_UNSUCCESSFUL when not;
  // STATUS_INVALID_PARAMETER without a service).
  //
  // `mode` 0 waits for arrivals until the disk and volume arrive (0, `name`
  // set) or one of the `count` caller's `handles` is signalled: then one
  // last look fills `name` when the target is present, and the result is
  // that handle's entry of `codes`. A failed wait also takes one last look
  // and returns STATUS_REQUEST_ABORTED. Waiting needs the service
  // (STATUS_UNSUCCESSFUL without it) and at most 63 handles
  // (STATUS_INVALID_PARAMETER). A target already present when the wait
  // begins is reported only through a handle or a later arrival.
  NTSTATUS SearchDevice(std::wstring devicePath, const ULONGLONG* offset, std::wstring& name,
                        ULONG mode, const HANDLE* handles, const NTSTATUS* codes, ULONG count);

  // One walk over the software providers' packs and disks for `devicePath`
  // (already upper-case) and `offset`. `kind` and `objectId` narrow it to an
  // arrival: a volume arrival accepts only that volume, a disk arrival only
  // that disk, a pack arrival only disks of that pack; every disk looked at
  // during an arrival is recorded in the history as EventDeviceAttached.
  // `name` as for SearchDevice. 0 when the disk was found (even when no
  // volume qualified), STATUS_UNSUCCESSFUL when not, STATUS_INVALID_PARAMETER
  // without a service or with an arrival kind but no object id.
  NTSTATUS MatchDevice(int32_t kind, const std::wstring& devicePath, const ULONGLONG* offset,
                       const VDS_OBJECT_ID* objectId, std::wstring& name);

 private:
  struct SinkPolicy {
    using Type = CVdsAdviseSink*;
    static Type Empty() { return nullptr; }
    static bool IsValid(Type sink) { return sink != nullptr; }
    static void Close(Type sink) { sink->Release(); }
  };

  // The notification thread: registers the sink, waits for the stop event,
  // unregisters it.
  NTSTATUS RunNotifications();
  NTSTATUS WaitForArrivals(const std::wstring& devicePath, const ULONGLONG* offset,
                           std::wstring& name, const HANDLE* handles, const NTSTATUS* codes,
                           ULONG count);
  // A plain look whose name, if any, goes to `name`.
  void LookOnce(const std::wstring& devicePath, const ULONGLONG* offset, std::wstring& name);
  void RecordAttached(const std::wstring& diskName);

  // Declared first: COM stays joined until every pointer below is released.
  CComScope m_com;
  Setup m_setup;
  HRESULT m_connectResult = E_FAIL;
  CComPtr<IVdsServiceLoader> m_loader;
  CComPtr<IVdsService> m_service;
  CUnique<SinkPolicy> m_sink;
  CHandle m_arrivalEvent;
  CHandle m_stopEvent;
  CThreadObject m_notificationThread;
};

}  // namespace KVLO
