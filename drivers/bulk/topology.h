// The bulk adapter's topology and node-property operations are CUSBAudioAdapter members (topology.cpp,
// topology_properties.cpp); the two routines every property handler answers with are both drivers'.
#pragma once

#include "drivers/common/property_support.h"

namespace drivers::bulk {


}  // namespace drivers::bulk
