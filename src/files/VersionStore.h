// The versions of a dated job: the folders "new folder for each backup"
// makes below its target folder (the versions folder), one per pass, named
// after the pass's local date ("20261214"), or date and time
// ("20261214093000") when a folder of that date is there, with "-2", "-3"...
// behind the time for passes within one second. A version being written
// carries kUnfinishedSuffix behind that name until its pass has completed.
//
// A folder is one of the program's versions only by name AND mark: the mark
// is the file kVersionMarkName directly inside it, hidden and system, whose
// text begins with kVersionMarkText. A folder of such a name without the
// mark (a user's) is never listed, used as a base or deleted.
//
// Behind its first line the mark records, one "key=value" line each, the
// order the versions were made in ("sequence=", one more than the highest
// listed when it was made), when its pass started ("pass-start=", UTC in
// 100 ns since 1601) and, once its pass has completed, "completed=yes". A
// mark of an older build has only the first line; a reader ignores lines
// it does not know. The mark is written once when the version is made and
// replaced whole (through kVersionMarkStaging in the version folder) when
// its pass completes.
//
// Every function works relative to the held handle of the versions folder
// (and of the folders below it): nothing is reached, written or deleted
// through a link.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Handles.h"
#include "core/NtApi.h"
#include "core/Platform.h"

namespace KVLO {

constexpr const wchar_t* kVersionMarkName = L"~kvlo.version";
// The mark's text (ASCII, a line): the program's name and a fixed GUID.
constexpr const char* kVersionMarkText =
    "Zorvik Kavlo version {6A0F3C52-8E1B-4D7A-9C35-2B7E40D91F68}\r\n";
constexpr const wchar_t* kUnfinishedSuffix = L" (incomplete)";
// Behind the stamp of a version being deleted: renamed so first (checked by
// its id), so that a version deleted halfway never looks finished; the next
// pass finishes the deletion.
constexpr const wchar_t* kDeletingSuffix = L" (deleting)";
// Where a new mark is written before it replaces the mark (in the version
// folder, hidden and system like the mark).
constexpr const wchar_t* kVersionMarkStaging = L"~kvlo.version.new";

// How old versions are kept (the job's `keep_versions`).
enum class KeepVersions : int32_t {
  kThinned = 0,  // every version of the last 24 hours, one a day for 30 days, then one a week
  kAll = 1,      // every version (only room for a pass deletes any)
};

// What a version's mark says beyond being the program's.
struct VersionMark {
  uint64_t sequence = 0;   // the order of making, from 1; 0: an older mark without one
  LONGLONG passStart = 0;  // when its pass started, UTC, 100 ns since 1601; 0: unknown
  bool completed = false;  // its pass completed (recorded before the finish rename)
  uint64_t shortfall = 0;  // the bytes its pass could not write for want of room
};

struct VersionFolder {
  std::wstring name;   // the folder's name as listed
  std::wstring stamp;  // the name without kUnfinishedSuffix
  LONGLONG time = 0;   // the local time the stamp names, 100 ns since 1601 (date only: midnight)
  bool finished = false;
  LARGE_INTEGER id{};  // the folder's file id as listed
  // From the mark: the order of making (0: an older mark without one) and
  // the start of its pass (UTC FILETIME; 0: unknown).
  uint64_t sequence = 0;
  LONGLONG passStart = 0;
  // Its pass completed: the mark says so, or (an older mark, which cannot)
  // the folder has its finished name. An unfinished version that completed
  // only lacks its finish rename.
  bool completed = false;
  // Named with kDeletingSuffix: a deletion began (never finished).
  bool deleting = false;
  // The bytes its pass could not write for want of room (RecordShortfall).
  uint64_t shortfall = 0;
};

// What a version holds (kvlocli versions).
struct VersionFigures {
  uint64_t files = 0;     // plain files, the mark not counted
  uint64_t bytes = 0;     // their sizes
  uint64_t ownBytes = 0;  // sizes of the files no other listed version shares (by file id)
};

// The local time a stamp names: "YYYYMMDD", "YYYYMMDDhhmmss" or
// "YYYYMMDDhhmmss-N" (N from 2), a valid date and time. False for anything
// else (the suffix included: strip it first).
bool ParseVersionStamp(std::wstring_view stamp, LONGLONG* localTime);

// The local time of `fields` in the units of VersionFolder::time.
LONGLONG VersionTimeOf(const KVLO_TIME_FIELDS& fields);

// Opens (and with `create`, makes, with its folders on the way) the versions
// folder `ntPath` (NT form) for listing, creating and deleting below it; not
// a link. 0, STATUS_OBJECT_NAME_NOT_FOUND / STATUS_OBJECT_PATH_NOT_FOUND when
// it is missing and not to be made, STATUS_REPARSE_POINT_NOT_RESOLVED for a
// link, or the open's failure.
NTSTATUS OpenVersionsFolder(const std::wstring& ntPath, bool create, CHandle& folder);

// The program's versions in the held versions folder, in the order they
// were made: by sequence, the older marks without one first and among
// themselves by time, then name. Folders with a version name but no valid
// mark, links and files are left out. 0, or the listing's failure.
NTSTATUS ListVersions(HANDLE versionsFolder, std::vector<VersionFolder>& versions);

// Makes the unfinished version "<stamp> (incomplete)" with its mark as the
// first thing in it (the next sequence number of the versions listed now,
// `passStart` as its pass's start), and opens it as `folder` (FILE_LIST_DIRECTORY |
// FILE_TRAVERSE | SYNCHRONIZE, shared for read and write, not for delete).
// The folder is made hidden and system under the staging name "~kvlo.new",
// gets its mark, is renamed to the version's name in one step and then
// shown: a folder of a version's name always holds its mark, and what a
// killed pass left under the staging name (with nothing but the mark in it)
// is removed by the next call. STATUS_OBJECT_NAME_COLLISION when the
// version's name exists, or a folder of the staging name is not the
// program's; STATUS_INVALID_PARAMETER for a stamp ParseVersionStamp refuses;
// on any failure nothing it made is left under the staging name (but for a
// folder whose file id cannot be read, left for the next call), and a failure
// after the rename leaves a marked unfinished version.
NTSTATUS CreateVersionFolder(HANDLE versionsFolder, const std::wstring& stamp,
                             CHandle& folder, LONGLONG passStart = 0);

// How a version folder gets another name; tests give one that refuses.
class CVersionRenamer {
 public:
  virtual ~CVersionRenamer() = default;
  // Gives the open folder `folder` (opened with DELETE) the name `name` in
  // the held `versionsFolder`, never replacing. 0 or the system's refusal.
  virtual NTSTATUS Rename(HANDLE folder, const std::wstring& name, HANDLE versionsFolder);
  // The wait between two tries.
  virtual void Pause(DWORD milliseconds);

  static CVersionRenamer& System();
};

// How often FinishVersion tries its rename, and its first pause (doubled
// after each try): about 1.5 s in all.
constexpr int kFinishTries = 5;
constexpr DWORD kFinishFirstPauseMs = 100;

// Gives the unfinished version `stamp` its finished name `stamp`, after its
// mark records that its pass completed (the mark replaced whole first, so
// that a version whose rename fails stays recorded as completed and the
// next pass finishes it instead of deleting it). A rename refused with
// STATUS_SHARING_VIOLATION or STATUS_ACCESS_DENIED (on Windows a file open
// below the folder, by an indexer or a user browsing it, refuses it) is
// tried again kFinishTries times in all with a growing pause. No handle of
// the caller to it or below it may be open. 0, STATUS_OBJECT_NAME_COLLISION
// when the finished name is taken (the version stays unfinished),
// STATUS_OBJECT_NAME_NOT_FOUND when there is no such unfinished folder,
// STATUS_OBJECT_TYPE_MISMATCH when it is a link or has no valid mark (not
// renamed), STATUS_INVALID_PARAMETER for a stamp ParseVersionStamp refuses,
// or the failure (of the mark's replacement: not recorded as completed).
NTSTATUS FinishVersion(HANDLE versionsFolder, const std::wstring& stamp,
                       CVersionRenamer& renamer = CVersionRenamer::System());

// Deletes one listed version wholly: only while its folder still has the
// listed id and its mark. It is first renamed "<stamp> (deleting)" through
// the handle checked by its id (nothing is deleted when that is refused: on
// Windows a file open below it refuses it); then depth first, each entry
// relative to its folder's handle; a link is deleted itself, never
// followed; the mark goes last, then the folder. A file's other names keep
// its attributes (Storage::DeleteEntry). 0; STATUS_OBJECT_NAME_NOT_FOUND
// when it is gone already; STATUS_OBJECT_TYPE_MISMATCH when the folder is
// no longer the listed one or has lost its mark (nothing deleted);
// STATUS_OBJECT_NAME_COLLISION when the "(deleting)" name is taken (nothing
// deleted); else the first failure (what could not go stays, still marked
// and named "(deleting)"; the other entries are deleted). A link that
// cannot be opened as itself is never deleted: under Wine, which opens a
// link's target even when asked for the link, a version holding a link
// stays with STATUS_REPARSE_POINT_NOT_RESOLVED.
NTSTATUS DeleteVersion(HANDLE versionsFolder, const VersionFolder& version);

// The indexes (into `versions`, in the order they were made, as listed)
// of the finished versions thinning deletes at local time `now`: kAll
// deletes none; kThinned keeps every version up to 24 hours old by its
// stamp, the oldest version of each calendar day for versions 24 hours to
// 30 days old, and the oldest of each week (7-day periods counted from
// 1601-01-01) for older ones. The newest complete version (the last listed
// whose pass completed) and every unfinished one are never named.
std::vector<size_t> VersionsToThin(const std::vector<VersionFolder>& versions, LONGLONG now,
                                   KeepVersions keep);

// The figures of each listed version, in the order of `versions`; links
// are neither counted nor followed (Wine lists a file link as the file it
// points to, which is then counted). A file linked twice inside one version
// counts once in its ownBytes. 0, or the first failure of a listing (the
// figures so far are kept).
NTSTATUS MeasureVersions(HANDLE versionsFolder, const std::vector<VersionFolder>& versions,
                         std::vector<VersionFigures>& figures);

// What deleting the versions `run` (indexes into `versions`, in the order
// they would go) frees, from one measurement: freed[k] is the space of the
// files whose every name lies in the versions run[0] to run[k], in
// allocation units as the file system lists them. A name in any other
// listed version, or outside every version (a link count higher than the
// names listed), keeps a file. 0, or the first failure of a listing or of
// a file's question (freed is then empty: nothing can be proved).
NTSTATUS MeasureRuns(HANDLE versionsFolder, const std::vector<VersionFolder>& versions,
                     const std::vector<size_t>& run, std::vector<uint64_t>& freed);

// Records in the mark of the unfinished version `stamp` that its pass could
// not write `bytes` for want of room (the mark replaced whole; the next
// pass makes that much more room). 0, or the failure.
NTSTATUS RecordShortfall(HANDLE versionsFolder, const std::wstring& stamp, uint64_t bytes);

}  // namespace KVLO
