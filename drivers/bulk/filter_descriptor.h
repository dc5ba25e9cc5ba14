// The bulk driver's kernel-streaming filter: the shared records and tables, with this driver's entities.
#pragma once

#include "drivers/bulk/driver.h"
#include "drivers/bulk/entities.h"
#include "drivers/common/filter_descriptor.h"
