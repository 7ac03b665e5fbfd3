// The history file asking the device floor above it.
#include "storage/Storage.h"
#include "devices/DiskMgmt.h"
