/*
 * Provides an in-process fake of the Virtual Disk Service for tests: a service holding providers,
 * packs, disks and volumes as reference-counted COM objects that the code under test reaches
 * through a loader factory. Every fake object shares one FakeVdsState through a shared_ptr, which
 * holds the lock, the live-object count, the injected failures, the ledger that hands out returned
 * strings and arrays, and the single advise sink. Tests build the tree with the Add* methods,
 * inject HRESULTs with Fail, and push notifications with Notify. Shutdown clears the state's
 * service pointer and releases the root, after which LiveObjects can show leaked references.
 */
#include "support/FakeVds.h"

#include <cstring>
#include <utility>

#include "core/Handles.h"

namespace KVLOTest {

using namespace KVLO;

namespace {
// Declared ahead so FakeVdsState can point at the service before its class is defined.
class CFakeService;
}  // namespace

// What every fake object of one service shares.
struct FakeVdsState {
  // Guards the object tree, the failure map and the sink fields; FailureOf takes it itself, so
  // callers must not already hold it.
  CCriticalSection lock;
  // The service while the fake holds it (CFakeVds::m_root).
  CFakeService* service = nullptr;
  // Incremented by every CFakeObject constructor and decremented by its destructor, so it reaches
  // zero only once every fake object is freed.
  volatile LONG live = 0;
  // One injected result; anyObject entries match every object, others only the object whose id
  // equals objectId.
  struct Failure {
    HRESULT result;
    bool anyObject;
    GUID objectId;
  };
  // Several failures may be set for one call; FailureOf returns the first matching one in
  // insertion order.
  std::multimap<FakeVdsCall, Failure> failures;
  // Source of every string and array the fakes return, so tests can inspect what callers were
  // handed.
  CTaskMemLedger blocks;
  // Holds one reference taken in Advise and dropped in Unadvise; at most one sink is registered at
  // a time.
  IVdsAdviseSink* sink = nullptr;
  // Raised by each successful Advise; Unadvise accepts only the latest value.
  DWORD cookie = 0;
  long advised = 0;
  long unadvised = 0;
  // Manual-reset event: Advise sets it and it stays signalled until Unadvise resets it, so
  // WaitForAdvise succeeds at any time after registration.
  CHandle sinkRegistered{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};

  // The failure set for `call` on the object `id`, or S_OK.
  HRESULT FailureOf(FakeVdsCall call, const GUID& id = GUID_NULL) {
    CLock hold(lock);
    // Scans only the entries for `call`; with none matching the call succeeds.
    auto range = failures.equal_range(call);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.anyObject || it->second.objectId == id) return it->second.result;
    }
    return S_OK;
  }
  // An empty optional yields a null pointer rather than an allocated empty string.
  LPWSTR Copy(const std::optional<std::wstring>& text) {
    return text ? blocks.CopyString(*text) : nullptr;
  }
};

namespace {

// Reference count and the live count of the service the object belongs to.
class CFakeObject {
 public:
  CFakeObject(const CFakeObject&) = delete;
  CFakeObject& operator=(const CFakeObject&) = delete;

 protected:
  // Holding the state keeps it alive for as long as any fake object lives, even after CFakeVds is
  // destroyed.
  explicit CFakeObject(std::shared_ptr<FakeVdsState> state) : m_state(std::move(state)) {
    ::InterlockedIncrement(&m_state->live);
  }
  // Virtual so that `delete this` in ReleaseReference runs the derived destructor and still
  // decrements the live count.
  virtual ~CFakeObject() { ::InterlockedDecrement(&m_state->live); }
  ULONG AddReference() { return static_cast<ULONG>(::InterlockedIncrement(&m_references)); }
  // Deletes the object when the count reaches zero; the returned value is the count just after the
  // decrement.
  ULONG ReleaseReference() {
    LONG references = ::InterlockedDecrement(&m_references);
    if (references == 0) delete this;
    return static_cast<ULONG>(references);
  }

  std::shared_ptr<FakeVdsState> m_state;

 private:
  // Starts at one, so the creator of a `new` object owns that reference; the tree hands new
  // objects over with Attach instead of adding another.
  volatile LONG m_references = 1;
};

// Forwards the IUnknown reference methods of each interface to the shared counter in CFakeObject.
#define FAKE_VDS_REFERENCES                                            \
  ULONG STDMETHODCALLTYPE AddRef() override { return AddReference(); } \
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseReference(); }

// QueryInterface for single-interface fakes: IUnknown and `own` return the same T pointer with one
// added reference; anything else clears the output and fails.
template <class T>
HRESULT Answer(T* self, REFIID iid, REFIID own, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == own) {
    *object = static_cast<T*>(self);
    self->AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// Enumerator over a fixed list of items taken when it was made; objects added later do not appear.
class CFakeEnum : public IEnumVdsObject, public CFakeObject {
 public:
  CFakeEnum(std::shared_ptr<FakeVdsState> state, std::vector<CComPtr<IUnknown>> items)
      : CFakeObject(std::move(state)), m_items(std::move(items)) {}
  FAKE_VDS_REFERENCES
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    return Answer<IEnumVdsObject>(this, iid, IID_IEnumVdsObject, object);
  }
  // Each returned item carries a reference the caller owns. With three items, Next(2) yields two
  // and S_OK, then Next(2) yields one and S_FALSE.
  HRESULT STDMETHODCALLTYPE Next(ULONG celt, IUnknown** objects, ULONG* fetched) override {
    if (objects == nullptr || fetched == nullptr) return E_POINTER;
    *fetched = 0;
    if (HRESULT failure = m_state->FailureOf(FakeVdsCall::EnumNext); FAILED(failure)) {
      return failure;
    }
    while (*fetched < celt && m_next < m_items.size()) {
      IUnknown* item = m_items[m_next++].Get();
      item->AddRef();
      objects[(*fetched)++] = item;
    }
    return *fetched == celt ? S_OK : S_FALSE;
  }
  // The position may pass the end: with three items Skip(5) sets it to 5 and returns S_FALSE, and
  // Next then fetches nothing.
  HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
    m_next += celt;
    return m_next <= m_items.size() ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    m_next = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumVdsObject**) override { return E_NOTIMPL; }

 private:
  std::vector<CComPtr<IUnknown>> m_items;
  size_t m_next = 0;
};

// An enumerator over copies of `items` (taken under the state's lock).
template <class T>
HRESULT MakeEnum(const std::shared_ptr<FakeVdsState>& state, const std::vector<CComPtr<T>>& items,
                 IEnumVdsObject** result) {
  if (result == nullptr) return E_POINTER;
  // Each item is queried for IUnknown, which adds the reference that Attach then takes, so the
  // enumerator owns its items independently of the tree.
  std::vector<CComPtr<IUnknown>> copies;
  {
    // The lock keeps the Add* methods from growing `items` during the copy.
    CLock hold(state->lock);
    for (const CComPtr<T>& item : items) {
      IUnknown* unknown = nullptr;
      item->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown));
      copies.push_back(CComPtr<IUnknown>::Attach(unknown));
    }
  }
  *result = new CFakeEnum(state, std::move(copies));
  // The new enumerator's initial reference goes to the caller.
  return S_OK;
}

class CFakeVolume : public IVdsVolume, public CFakeObject {
 public:
  CFakeVolume(std::shared_ptr<FakeVdsState> state, GUID id, std::wstring name)
      : CFakeObject(std::move(state)), m_id(id), m_name(std::move(name)) {}
  FAKE_VDS_REFERENCES
  const GUID& Id() const { return m_id; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    return Answer<IVdsVolume>(this, iid, IID_IVdsVolume, object);
  }
  HRESULT STDMETHODCALLTYPE GetProperties(VDS_VOLUME_PROP* prop) override {
    if (prop == nullptr) return E_POINTER;
    if (HRESULT failure = m_state->FailureOf(FakeVdsCall::VolumeProperties, m_id);
        FAILED(failure)) {
      return failure;
    }
    *prop = VDS_VOLUME_PROP{};
    prop->id = m_id;
    // The name is copied into the ledger, so the caller's pointer is freed like any task-memory
    // block.
    prop->pwszName = m_state->Copy(m_name);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPack(IVdsPack**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryPlexes(IEnumVdsObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Extend(VDS_INPUT_DISK*, LONG, IVdsAsync**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Shrink(ULONGLONG, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddPlex(VDS_OBJECT_ID, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BreakPlex(VDS_OBJECT_ID, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemovePlex(VDS_OBJECT_ID, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Delete(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFlags(ULONG, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ClearFlags(ULONG) override { return E_NOTIMPL; }

 private:
  GUID m_id;
  std::wstring m_name;
};

// Disk built from a FakeDisk description; its id is the key for injected DiskProperties and
// QueryExtents failures.
class CFakeDisk : public IVdsDisk, public CFakeObject {
 public:
  CFakeDisk(std::shared_ptr<FakeVdsState> state, FakeDisk disk)
      : CFakeObject(std::move(state)), m_disk(std::move(disk)) {}
  FAKE_VDS_REFERENCES
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    return Answer<IVdsDisk>(this, iid, IID_IVdsDisk, object);
  }
  HRESULT STDMETHODCALLTYPE GetProperties(VDS_DISK_PROP* prop) override {
    if (prop == nullptr) return E_POINTER;
    if (HRESULT failure = m_state->FailureOf(FakeVdsCall::DiskProperties, m_disk.id);
        FAILED(failure)) {
      return failure;
    }
    *prop = VDS_DISK_PROP{};
    prop->id = m_disk.id;
    prop->BusType = m_disk.busType;
    // Every fake disk reports this same fixed address string.
    prop->pwszDiskAddress = m_state->Copy(std::wstring(L"Port0Path0Target0Lun0"));
    prop->pwszName = m_state->Copy(m_disk.name);
    prop->pwszFriendlyName = m_state->Copy(m_disk.friendlyName);
    prop->pwszAdaptorName = m_state->Copy(m_disk.adaptorName);
    prop->pwszDevicePath = m_state->Copy(m_disk.devicePath);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPack(IVdsPack**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIdentificationData(VDS_LUN_INFORMATION*) override {
    return E_NOTIMPL;
  }
  // Outputs are cleared before any check, so on every failure the caller sees a null array and a
  // zero count.
  HRESULT STDMETHODCALLTYPE QueryExtents(VDS_DISK_EXTENT** extents, LONG* count) override {
    if (extents == nullptr || count == nullptr) return E_POINTER;
    *extents = nullptr;
    *count = 0;
    if (HRESULT failure = m_state->FailureOf(FakeVdsCall::QueryExtents, m_disk.id);
        FAILED(failure)) {
      return failure;
    }
    // No extents returns success without allocating anything.
    if (m_disk.extents.empty()) return S_OK;
    auto* array = static_cast<VDS_DISK_EXTENT*>(
        m_state->blocks.Allocate(m_disk.extents.size() * sizeof(VDS_DISK_EXTENT)));
    // A failed ledger allocation leaves the outputs null and zero.
    if (array == nullptr) return E_OUTOFMEMORY;
    for (size_t i = 0; i < m_disk.extents.size(); ++i) {
      array[i] = VDS_DISK_EXTENT{};
      array[i].diskId = m_disk.id;
      array[i].ullOffset = m_disk.extents[i].offset;
      array[i].ullSize = m_disk.extents[i].size;
      array[i].volumeId = m_disk.extents[i].volumeId;
    }
    *extents = array;
    *count = static_cast<LONG>(m_disk.extents.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ConvertStyle(VDS_PARTITION_STYLE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFlags(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ClearFlags(ULONG) override { return E_NOTIMPL; }

 private:
  FakeDisk m_disk;
};

// A pack owns its disks and volumes; the Add* methods and GetObject reach them through Disks and
// Volumes under the state's lock.
class CFakePack : public IVdsPack, public CFakeObject {
 public:
  CFakePack(std::shared_ptr<FakeVdsState> state, GUID id)
      : CFakeObject(std::move(state)), m_id(id) {}
  FAKE_VDS_REFERENCES
  const GUID& Id() const { return m_id; }
  // Under the state's lock.
  std::vector<CComPtr<CFakeDisk>>& Disks() { return m_disks; }
  std::vector<CComPtr<CFakeVolume>>& Volumes() { return m_volumes; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    return Answer<IVdsPack>(this, iid, IID_IVdsPack, object);
  }
  HRESULT STDMETHODCALLTYPE GetProperties(VDS_PACK_PROP* prop) override {
    if (prop == nullptr) return E_POINTER;
    if (HRESULT failure = m_state->FailureOf(FakeVdsCall::PackProperties, m_id); FAILED(failure)) {
      return failure;
    }
    *prop = VDS_PACK_PROP{};
    prop->id = m_id;
    prop->pwszName = m_state->Copy(std::wstring(L"Pack"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetProvider(IVdsProvider**) override { return E_NOTIMPL; }
  // Injected failures for this pack's id are checked before any enumerator is made.
  HRESULT STDMETHODCALLTYPE QueryVolumes(IEnumVdsObject** volumes) override {
    if (HRESULT failure = m_state->FailureOf(FakeVdsCall::QueryVolumes, m_id); FAILED(failure)) {
      return failure;
    }
    return MakeEnum(m_state, m_volumes, volumes);
  }
  HRESULT STDMETHODCALLTYPE QueryDisks(IEnumVdsObject** disks) override {
    if (HRESULT failure = m_state->FailureOf(FakeVdsCall::QueryDisks, m_id); FAILED(failure)) {
      return failure;
    }
    return MakeEnum(m_state, m_disks, disks);
  }
  HRESULT STDMETHODCALLTYPE CreateVolume(VDS_VOLUME_TYPE, VDS_INPUT_DISK*, LONG, ULONG,
                                         IVdsAsync**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE AddDisk(VDS_OBJECT_ID, VDS_PARTITION_STYLE, BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE MigrateDisks(VDS_OBJECT_ID*, LONG, VDS_OBJECT_ID, BOOL, BOOL, HRESULT*,
                                         BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ReplaceDisk(VDS_OBJECT_ID, VDS_OBJECT_ID, IVdsAsync**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RemoveMissingDisk(VDS_OBJECT_ID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Recover(IVdsAsync**) override { return E_NOTIMPL; }

 private:
  GUID m_id;
  std::vector<CComPtr<CFakeDisk>> m_disks;
  std::vector<CComPtr<CFakeVolume>> m_volumes;
};

// One object answers for both provider interfaces; m_software decides whether the software
// interface is offered at all.
class CFakeProvider : public IVdsProvider, public IVdsSwProvider, public CFakeObject {
 public:
  CFakeProvider(std::shared_ptr<FakeVdsState> state, bool software)
      : CFakeObject(std::move(state)), m_id(NewGuid()), m_software(software) {}
  FAKE_VDS_REFERENCES
  // Under the state's lock.
  std::vector<CComPtr<CFakePack>>& Packs() { return m_packs; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // The software interface is refused when the provider was created as not software or when a
    // SwProvider failure matches this provider, which lets tests simulate a provider without it.
    if (iid == IID_IUnknown || iid == IID_IVdsProvider) {
      *object = static_cast<IVdsProvider*>(this);
    } else if (iid == IID_IVdsSwProvider && m_software &&
               SUCCEEDED(m_state->FailureOf(FakeVdsCall::SwProvider, m_id))) {
      *object = static_cast<IVdsSwProvider*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetProperties(VDS_PROVIDER_PROP*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryPacks(IEnumVdsObject** packs) override {
    if (HRESULT failure = m_state->FailureOf(FakeVdsCall::QueryPacks, m_id); FAILED(failure)) {
      return failure;
    }
    return MakeEnum(m_state, m_packs, packs);
  }
  HRESULT STDMETHODCALLTYPE CreatePack(IVdsPack**) override { return E_NOTIMPL; }

 private:
  GUID m_id;
  bool m_software;
  std::vector<CComPtr<CFakePack>> m_packs;
};

class CFakeService : public IVdsService, public CFakeObject {
 public:
  explicit CFakeService(std::shared_ptr<FakeVdsState> state) : CFakeObject(std::move(state)) {}
  FAKE_VDS_REFERENCES
  // Under the state's lock.
  std::vector<CComPtr<CFakeProvider>>& Providers() { return m_providers; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    return Answer<IVdsService>(this, iid, IID_IVdsService, object);
  }
  HRESULT STDMETHODCALLTYPE IsServiceReady() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE WaitForServiceReady() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetProperties(VDS_SERVICE_PROP*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryProviders(DWORD, IEnumVdsObject** providers) override {
    if (HRESULT failure = m_state->FailureOf(FakeVdsCall::QueryProviders); FAILED(failure)) {
      return failure;
    }
    return MakeEnum(m_state, m_providers, providers);
  }
  HRESULT STDMETHODCALLTYPE QueryMaskedDisks(IEnumVdsObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryUnallocatedDisks(IEnumVdsObject**) override { return E_NOTIMPL; }
  // The injected failure is checked before the type, so it applies to any object type. Only
  // volumes are searched; an unknown volume id gives E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE GetObject(VDS_OBJECT_ID id, VDS_OBJECT_TYPE type,
                                      IUnknown** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (HRESULT failure = m_state->FailureOf(FakeVdsCall::ServiceObject, id); FAILED(failure)) {
      return failure;
    }
    if (type != VDS_OT_VOLUME) return E_NOTIMPL;
    CLock hold(m_state->lock);
    for (CComPtr<CFakeProvider>& provider : m_providers) {
      for (CComPtr<CFakePack>& pack : provider->Packs()) {
        for (CComPtr<CFakeVolume>& volume : pack->Volumes()) {
          if (volume->Id() == id) {
            return volume->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(object));
          }
        }
      }
    }
    return E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE QueryDriveLetters(WCHAR, DWORD, VDS_DRIVE_LETTER_PROP*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE QueryFileSystemTypes(VDS_FILE_SYSTEM_TYPE_PROP**, LONG*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Reenumerate() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Refresh() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CleanupObsoleteMountPoints() override { return E_NOTIMPL; }
  // A second Advise while a sink is held fails with E_UNEXPECTED; counters and the cookie change
  // only on success, the first cookie being 1.
  HRESULT STDMETHODCALLTYPE Advise(IVdsAdviseSink* sink, DWORD* cookie) override {
    if (sink == nullptr || cookie == nullptr) return E_POINTER;
    if (HRESULT failure = m_state->FailureOf(FakeVdsCall::Advise); FAILED(failure)) {
      return failure;
    }
    CLock hold(m_state->lock);
    if (m_state->sink != nullptr) return E_UNEXPECTED;
    sink->AddRef();
    m_state->sink = sink;
    *cookie = ++m_state->cookie;
    ++m_state->advised;
    ::SetEvent(m_state->sinkRegistered.Get());
    return S_OK;
  }
  // The cookie must match the latest Advise; a stale or repeated call fails with E_INVALIDARG and
  // leaves the counters unchanged.
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    if (HRESULT failure = m_state->FailureOf(FakeVdsCall::Unadvise); FAILED(failure)) {
      return failure;
    }
    IVdsAdviseSink* sink = nullptr;
    {
      CLock hold(m_state->lock);
      if (m_state->sink == nullptr || cookie != m_state->cookie) return E_INVALIDARG;
      sink = std::exchange(m_state->sink, nullptr);
      ++m_state->unadvised;
      ::ResetEvent(m_state->sinkRegistered.Get());
    }
    // Released outside the lock so code run by the sink's Release cannot deadlock on it.
    sink->Release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reboot() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFlags(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ClearFlags(ULONG) override { return E_NOTIMPL; }

 private:
  std::vector<CComPtr<CFakeProvider>> m_providers;
};

// Holds its own reference to the service, so a loader made before Shutdown still yields the
// service afterwards.
class CFakeLoader : public IVdsServiceLoader, public CFakeObject {
 public:
  CFakeLoader(std::shared_ptr<FakeVdsState> state, CFakeService* service)
      : CFakeObject(std::move(state)), m_service(CComPtr<CFakeService>::Copy(service)) {}
  FAKE_VDS_REFERENCES
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    return Answer<IVdsServiceLoader>(this, iid, IID_IVdsServiceLoader, object);
  }
  HRESULT STDMETHODCALLTYPE LoadService(LPWSTR machine, IVdsService** service) override {
    if (service == nullptr) return E_POINTER;
    *service = nullptr;
    // Only the local machine (a null name) is accepted.
    if (machine != nullptr) return E_INVALIDARG;
    if (HRESULT failure = m_state->FailureOf(FakeVdsCall::LoadService); FAILED(failure)) {
      return failure;
    }
    return m_service->QueryInterface(IID_IVdsService, reinterpret_cast<void**>(service));
  }

 private:
  CComPtr<CFakeService> m_service;
};

}  // namespace

GUID NewGuid() {
  GUID id{};
  ::CoCreateGuid(&id);
  return id;
}

// The raw state->service mirrors m_root so the loader factory and Add* methods can reach the tree;
// every fake starts with one software provider at index 0.
CFakeVds::CFakeVds() : m_state(std::make_shared<FakeVdsState>()) {
  auto* service = new CFakeService(m_state);
  m_root.Reset(service);
  m_state->service = service;
  AddProvider(true);
}

CFakeVds::~CFakeVds() { Shutdown(); }

// Returns the new provider's index, which AddPack takes; indexes follow insertion order.
size_t CFakeVds::AddProvider(bool software) {
  CLock hold(m_state->lock);
  CFakeService* service = m_state->service;
  service->Providers().push_back(
      CComPtr<CFakeProvider>::Attach(new CFakeProvider(m_state, software)));
  return service->Providers().size() - 1;
}

GUID CFakeVds::AddPack(size_t provider, GUID id) {
  CLock hold(m_state->lock);
  CFakeService* service = m_state->service;
  // at() throws std::out_of_range for an unknown provider index.
  service->Providers().at(provider)->Packs().push_back(
      CComPtr<CFakePack>::Attach(new CFakePack(m_state, id)));
  return id;
}

namespace {

// Linear search over every provider; the caller must hold the state's lock.
CFakePack* FindPack(CFakeService* service, const GUID& id) {
  for (CComPtr<CFakeProvider>& provider : service->Providers()) {
    for (CComPtr<CFakePack>& pack : provider->Packs()) {
      if (pack->Id() == id) return pack.Get();
    }
  }
  return nullptr;
}

}  // namespace

GUID CFakeVds::AddDisk(const GUID& pack, FakeDisk disk) {
  // Read before `disk` is moved into the new CFakeDisk.
  GUID id = disk.id;
  CLock hold(m_state->lock);
  CFakeService* service = m_state->service;
  CFakePack* owner = FindPack(service, pack);
  // An unknown pack id drops the disk silently but still returns its id.
  if (owner != nullptr) {
    owner->Disks().push_back(CComPtr<CFakeDisk>::Attach(new CFakeDisk(m_state, std::move(disk))));
  }
  return id;
}

// As with AddDisk, an unknown pack id adds nothing but the id is still returned.
GUID CFakeVds::AddVolume(const GUID& pack, std::wstring name, GUID id) {
  CLock hold(m_state->lock);
  CFakeService* service = m_state->service;
  CFakePack* owner = FindPack(service, pack);
  if (owner != nullptr) {
    owner->Volumes().push_back(
        CComPtr<CFakeVolume>::Attach(new CFakeVolume(m_state, id, std::move(name))));
  }
  return id;
}

// A null objectId makes the failure match every object; entries accumulate and none is ever
// removed.
void CFakeVds::Fail(FakeVdsCall call, HRESULT result, const GUID* objectId) {
  CLock hold(m_state->lock);
  m_state->failures.emplace(
      call, FakeVdsState::Failure{result, objectId == nullptr, objectId ? *objectId : GUID_NULL});
}

CVdsDiskManagement::LoaderFactory CFakeVds::Loader() {
  // The factory captures the shared state, not `this`, so it stays callable after CFakeVds is
  // gone.
  std::shared_ptr<FakeVdsState> state = m_state;
  return [state](CComPtr<IVdsServiceLoader>& loader) -> HRESULT {
    if (HRESULT failure = state->FailureOf(FakeVdsCall::CreateLoader); FAILED(failure)) {
      return failure;
    }
    CLock hold(state->lock);
    // After Shutdown no new loader can be created.
    if (state->service == nullptr) return E_UNEXPECTED;
    loader.Reset(new CFakeLoader(state, state->service));
    return S_OK;
  };
}

bool CFakeVds::WaitForAdvise(DWORD milliseconds) {
  return ::WaitForSingleObject(m_state->sinkRegistered.Get(), milliseconds) == WAIT_OBJECT_0;
}

// Returns S_FALSE when no sink is registered, otherwise the sink's own result for a single
// notification.
HRESULT CFakeVds::Notify(VDS_NOTIFICATION_TARGET_TYPE type, ULONG event, const GUID& objectId) {
  CComPtr<IVdsAdviseSink> sink;
  {
    CLock hold(m_state->lock);
    // The sink is copied under the lock but called outside it, so it may call back into the fake
    // (for example Unadvise) without deadlock.
    sink = CComPtr<IVdsAdviseSink>::Copy(m_state->sink);
  }
  if (!sink) return S_FALSE;
  VDS_NOTIFICATION notification{};
  notification.objectType = type;
  switch (type) {
    case VDS_NTT_VOLUME:
      notification.Volume.ulEvent = event;
      notification.Volume.volumeId = objectId;
      break;
    case VDS_NTT_DISK:
      notification.Disk.ulEvent = event;
      notification.Disk.diskId = objectId;
      break;
    // Every type other than volume and disk fills the pack member of the union.
    default:
      notification.Pack.ulEvent = event;
      notification.Pack.packId = objectId;
      break;
  }
  return sink->OnNotify(1, &notification);
}

// Both counters are read under the lock because Advise and Unadvise update them there.
long CFakeVds::AdviseCount() const {
  CLock hold(m_state->lock);
  return m_state->advised;
}

long CFakeVds::UnadviseCount() const {
  CLock hold(m_state->lock);
  return m_state->unadvised;
}

bool CFakeVds::HoldsSink() const {
  CLock hold(m_state->lock);
  return m_state->sink != nullptr;
}

const CTaskMemLedger& CFakeVds::Blocks() const { return m_state->blocks; }

// The service pointer is cleared first so the factory refuses new loaders, then the root reference
// is dropped; objects still referenced by callers live until released.
void CFakeVds::Shutdown() {
  {
    CLock hold(m_state->lock);
    m_state->service = nullptr;
  }
  m_root.Reset();
}

// Compare-exchange with 0 and 0 reads the count atomically without changing it.
long CFakeVds::LiveObjects() const { return ::InterlockedCompareExchange(&m_state->live, 0, 0); }

// Unknown names give STATUS_OBJECT_NAME_NOT_FOUND; the flag is set only when the stored status is
// success and stays false otherwise.
NTSTATUS CFakeStorageProbe::QueryHotplug(const std::wstring& diskName, bool& hotplug) {
  hotplug = false;
  auto it = m_disks.find(diskName);
  if (it == m_disks.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (it->second.status == STATUS_SUCCESS) hotplug = it->second.hotplug;
  return it->second.status;
}

// The facts are reset first and copied only on a successful stored status, so callers never see
// stale values on failure.
NTSTATUS CFakeStorageProbe::QueryVolume(const std::wstring& volumeName, VolumeFacts& facts) {
  facts = VolumeFacts{};
  auto it = m_volumes.find(volumeName);
  if (it == m_volumes.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (it->second.status == STATUS_SUCCESS) facts = it->second.facts;
  return it->second.status;
}

}  // namespace KVLOTest
