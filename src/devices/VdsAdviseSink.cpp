// The disk service's notification sink of CVdsDiskManagement.
#include <new>

#include "core/LogFile.h"
#include "devices/VDSInterpreter.h"

// Turns the disk service's notifications into queued arrivals for CVdsDiskManagement. OnNotify
// keeps pack, disk and volume arrivals, queues them and sets the event given to Attach, and
// TakePending hands the queue over. One lock guards queue and event. The COM reference count
// decides the sink's lifetime.
KVLO_LOG_MODULE("VdsAdviseSink");

namespace KVLO {

namespace {

// The arrival a notification announces; false for every other notification.
bool ArrivalOf(const VDS_NOTIFICATION& notification, PendingArrival& arrival) {
  // Reads only the union member that matches objectType; any other type, or any event other than
  // its kind's arrive event, gives false.
  switch (notification.objectType) {
    case VDS_NTT_VOLUME:
      if (notification.Volume.ulEvent != VDS_NF_VOLUME_ARRIVE) return false;
      KVLO_LOG(L"volume arrive notification %d", static_cast<int>(notification.objectType));
      arrival = {notification.Volume.volumeId, ArrivalVolume};
      return true;
    case VDS_NTT_DISK:
      if (notification.Disk.ulEvent != VDS_NF_DISK_ARRIVE) return false;
      KVLO_LOG(L"disk arrive notification %d", static_cast<int>(notification.objectType));
      arrival = {notification.Disk.diskId, ArrivalDisk};
      return true;
    case VDS_NTT_PACK:
      if (notification.Pack.ulEvent != VDS_NF_PACK_ARRIVE) return false;
      KVLO_LOG(L"pack arrive notification %d", static_cast<int>(notification.objectType));
      arrival = {notification.Pack.packId, ArrivalPack};
      return true;
    default:
      return false;
  }
}

}  // namespace

CVdsDiskManagement::CVdsAdviseSink* CVdsDiskManagement::CVdsAdviseSink::Create() {
  return new (std::nothrow) CVdsAdviseSink();
}

HRESULT STDMETHODCALLTYPE CVdsDiskManagement::CVdsAdviseSink::QueryInterface(REFIID iid,
                                                                             void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IVdsAdviseSink) {
    *object = static_cast<IVdsAdviseSink*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CVdsDiskManagement::CVdsAdviseSink::AddRef() {
  return static_cast<ULONG>(::InterlockedIncrement(&m_references));
}

ULONG STDMETHODCALLTYPE CVdsDiskManagement::CVdsAdviseSink::Release() {
  const LONG references = ::InterlockedDecrement(&m_references);
  // The count is kept in a local because the object no longer exists after delete.
  if (references == 0) delete this;
  return static_cast<ULONG>(references);
}

HRESULT STDMETHODCALLTYPE
CVdsDiskManagement::CVdsAdviseSink::OnNotify(LONG count, VDS_NOTIFICATION* notifications) {
  if (count > 0 && notifications == nullptr) return E_INVALIDARG;
  for (LONG i = 0; i < count; ++i) {
    PendingArrival arrival{};
    if (!ArrivalOf(notifications[i], arrival)) {
      KVLO_LOG(L"not taken into account notification %d",
               static_cast<int>(notifications[i].objectType));
      continue;
    }
    CLock lock(m_lock);
    if (m_arrivalEvent == nullptr) continue;
    // An exception must not leave a COM method, so a failed push_back becomes E_OUTOFMEMORY; the
    // notifications after it in this call are then not handled.
    try {
      m_pending.push_back(arrival);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    ::SetEvent(m_arrivalEvent);
  }
  return S_OK;
}

void CVdsDiskManagement::CVdsAdviseSink::Attach(HANDLE arrivalEvent) {
  CLock lock(m_lock);
  // Clearing before storing the event drops arrivals left from an earlier attach, so the new event
  // only reports arrivals queued after it.
  m_pending.clear();
  m_arrivalEvent = arrivalEvent;
}

void CVdsDiskManagement::CVdsAdviseSink::Detach() {
  CLock lock(m_lock);
  m_arrivalEvent = nullptr;
  m_pending.clear();
}

std::vector<PendingArrival> CVdsDiskManagement::CVdsAdviseSink::TakePending() {
  CLock lock(m_lock);
  std::vector<PendingArrival> taken;
  // The swap hands over the whole queue and leaves it empty in one step under the lock, so no
  // arrival is returned twice or lost.
  taken.swap(m_pending);
  return taken;
}

}  // namespace KVLO
