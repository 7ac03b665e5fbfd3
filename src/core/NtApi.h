// Native API entry points and types that mingw-w64's winternl.h does not
// declare. Written from the published documentation of ntdll's exports
// (the Windows Driver Kit reference of the Zw/Nt routines).
#pragma once

// Included through core/Platform.h only.

extern "C" {

// EventType of NtCreateEvent; CreateNativeEvent picks 0 for manual reset and 1 for auto reset, so
// these values must stay as they are.
typedef enum _KVLO_EVENT_TYPE {
  KvloNotificationEvent = 0,     // manual reset
  KvloSynchronizationEvent = 1,  // auto reset
} KVLO_EVENT_TYPE;

// Filled by RtlTimeToTimeFields; the layout of eight SHORTs is what ntdll writes, so fields are
// neither reordered nor resized. PathTemplates reads Year through Second.
typedef struct _KVLO_TIME_FIELDS {
  SHORT Year;
  SHORT Month;
  SHORT Day;
  SHORT Hour;
  SHORT Minute;
  SHORT Second;
  SHORT Milliseconds;
  SHORT Weekday;
} KVLO_TIME_FIELDS;

// Laid out as the native call fills it in: a single 64-bit LARGE_INTEGER.
typedef struct _KVLO_FILE_INTERNAL_INFORMATION {
  LARGE_INTEGER IndexNumber;
} KVLO_FILE_INTERNAL_INFORMATION;

// The relative-name record RtlDosPathNameToNtPathName_U can fill in.
typedef struct _KVLO_RTL_RELATIVE_NAME_U {
  UNICODE_STRING RelativeName;
  HANDLE ContainingDirectory;
  PVOID CurDirRef;
} KVLO_RTL_RELATIVE_NAME_U;

typedef struct _KVLO_FILE_DISPOSITION_INFORMATION {
  BOOLEAN DeleteFile;
} KVLO_FILE_DISPOSITION_INFORMATION;

// Inside extern "C" these declarations keep the unmangled names ntdll exports. CreateNativeEvent
// passes null object attributes, which makes the event unnamed.
NTSTATUS NTAPI NtCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess,
                             POBJECT_ATTRIBUTES ObjectAttributes, KVLO_EVENT_TYPE EventType,
                             BOOLEAN InitialState);
// CPassStop passes null for PreviousState because it does not need the event's former state.
NTSTATUS NTAPI NtSetEvent(HANDLE EventHandle, PLONG PreviousState);
NTSTATUS NTAPI NtResetEvent(HANDLE EventHandle, PLONG PreviousState);
NTSTATUS NTAPI NtClearEvent(HANDLE EventHandle);
// WaitType is kWaitAll or kWaitAny below. A null Timeout waits without limit, and a negative one
// counts relative time in 100 ns units, as WaitForAny builds it.
NTSTATUS NTAPI NtWaitForMultipleObjects(ULONG Count, HANDLE* Handles, ULONG WaitType,
                                        BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTSTATUS NTAPI NtQueryAttributesFile(POBJECT_ATTRIBUTES ObjectAttributes,
                                     FILE_BASIC_INFORMATION* FileInformation);
NTSTATUS NTAPI NtQueryFullAttributesFile(POBJECT_ATTRIBUTES ObjectAttributes,
                                         FILE_NETWORK_OPEN_INFORMATION* FileInformation);
NTSTATUS NTAPI NtDeleteFile(POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS NTAPI NtOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                        POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS NTAPI NtQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget,
                                         PULONG ReturnedLength);
NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                    PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                    PVOID FileInformation, ULONG Length,
                                    FILE_INFORMATION_CLASS FileInformationClass,
                                    BOOLEAN ReturnSingleEntry, PUNICODE_STRING FileName,
                                    BOOLEAN RestartScan);
NTSTATUS NTAPI NtFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock);
NTSTATUS NTAPI NtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                          PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                          ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);
NTSTATUS NTAPI NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                           PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                           ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);
// QueryLocalTime chains NtQuerySystemTime, this call and RtlTimeToTimeFields to turn the UTC clock
// into local calendar fields.
NTSTATUS NTAPI RtlSystemTimeToLocalTime(const LARGE_INTEGER* SystemTime, PLARGE_INTEGER LocalTime);
VOID NTAPI RtlTimeToTimeFields(const LARGE_INTEGER* Time, KVLO_TIME_FIELDS* TimeFields);
ULONG NTAPI RtlDetermineDosPathNameType_U(PCWSTR Path);
WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation);

}  // extern "C"

namespace KVLO {
// Wait types of NtWaitForMultipleObjects.
constexpr ULONG kWaitAll = 0;
// WaitForAny passes this, so the wait ends when any one handle is signalled and the status tells
// which.
constexpr ULONG kWaitAny = 1;
}  // namespace KVLO
