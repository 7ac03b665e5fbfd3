// The storage utilities in one include: path forms (PathForms.h), file
// operations (FileOperations.h) and volumes (Volumes.h). Free functions on
// paths of every form the classifier knows; no state, so every function may
// be called from any thread.
#pragma once

#include "storage/FileOperations.h"
#include "storage/PathForms.h"
#include "storage/Volumes.h"
