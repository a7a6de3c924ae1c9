// Reading the inventory back: Store::Report and Store::Counts (declared in store.h with the
// records of inventory.h) are defined in report.cpp. Include this header to read the inventory.
#ifndef VANTREL_STORE_REPORT_H_
#define VANTREL_STORE_REPORT_H_

#include "store/inventory.h"
#include "store/store.h"

#endif  // VANTREL_STORE_REPORT_H_
