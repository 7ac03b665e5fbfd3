// A folder that is no floor.
#include "core/Status.h"
