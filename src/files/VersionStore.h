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

// How old versions are kept (the job's `keep_versions`).
enum class KeepVersions : int32_t {
  kThinned = 0,  // every version of the last 24 hours, one a day for 30 days, then one a week
  kAll = 1,      // every version (only room for a pass deletes any)
};

struct VersionFolder {
  std::wstring name;   // the folder's name as listed
  std::wstring stamp;  // the name without kUnfinishedSuffix
  LONGLONG time = 0;   // the local time the stamp names, 100 ns since 1601 (date only: midnight)
  bool finished = false;
  LARGE_INTEGER id{};  // the folder's file id as listed
  // When the pass that made it started (UTC, 100 ns since 1601), as its
  // mark says; 0: unknown (an older mark).
  LONGLONG passStart = 0;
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

// The program's versions in the held versions folder, oldest first (by
// time, then name). Folders with a version name but no valid mark, links and
// files are left out. 0, or the listing's failure.
NTSTATUS ListVersions(HANDLE versionsFolder, std::vector<VersionFolder>& versions);

// Makes the unfinished version "<stamp> (incomplete)" with its mark as the
// first thing in it, and opens it as `folder` (FILE_LIST_DIRECTORY |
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
                             CHandle& folder);

// Gives the unfinished version `stamp` its finished name `stamp`. No handle
// to it or below it may be open. 0, STATUS_OBJECT_NAME_COLLISION when the
// finished name is taken (the version stays unfinished),
// STATUS_OBJECT_NAME_NOT_FOUND when there is no such unfinished folder,
// STATUS_OBJECT_TYPE_MISMATCH when it is a link or has no valid mark (not
// renamed), STATUS_INVALID_PARAMETER for a stamp ParseVersionStamp refuses,
// or the failure.
NTSTATUS FinishVersion(HANDLE versionsFolder, const std::wstring& stamp);

// Deletes one listed version wholly: only while its folder still has the
// listed id and its mark; depth first, each entry relative to its folder's
// handle; a link is deleted itself, never followed; the mark goes last, then
// the folder. 0; STATUS_OBJECT_NAME_NOT_FOUND when it is gone already;
// STATUS_OBJECT_TYPE_MISMATCH when the folder is no longer the listed one or
// has lost its mark (nothing deleted); else the first failure (what could
// not go stays, still marked; the other entries are deleted). A link that
// cannot be opened as itself is never deleted: under Wine, which opens a
// link's target even when asked for the link, a version holding a link
// stays with STATUS_REPARSE_POINT_NOT_RESOLVED.
NTSTATUS DeleteVersion(HANDLE versionsFolder, const VersionFolder& version);

// The indexes (into `versions`, oldest first as listed) of the finished
// versions thinning deletes at local time `now`: kAll deletes none;
// kThinned keeps every version up to 24 hours old, the oldest version of
// each calendar day for versions 24 hours to 30 days old, and the oldest of
// each week (7-day periods counted from 1601-01-01) for older ones.
// The newest finished version and every unfinished one are never named.
std::vector<size_t> VersionsToThin(const std::vector<VersionFolder>& versions, LONGLONG now,
                                   KeepVersions keep);

// The figures of each listed version, in the order of `versions`; links
// are neither counted nor followed (Wine lists a file link as the file it
// points to, which is then counted). A file linked twice inside one version
// counts once in its ownBytes. 0, or the first failure of a listing (the
// figures so far are kept).
NTSTATUS MeasureVersions(HANDLE versionsFolder, const std::vector<VersionFolder>& versions,
                         std::vector<VersionFigures>& figures);

}  // namespace KVLO
