#include <new>

#include "castvault/RecordManager.h"

extern "C" RecordManager* CreateRecordManager() { return new (std::nothrow) RecordManager(); }
