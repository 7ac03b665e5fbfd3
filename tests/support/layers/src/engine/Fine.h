// Every floor below the engine, and the resource identifiers.
#include "core/Status.h"
#include "storage/Storage.h"
#include "history/EventMedium.h"
#include "devices/DiskMgmt.h"
#include "files/CopyThread.h"
#include "resource.h"
