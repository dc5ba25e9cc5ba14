// The kernel-streaming filter CUSBAudioCL::BuildFilter makes of the entity graph: pin and node records
// of 144 bytes whose private tails chain them into one capture and one render path, the node types of
// feature-unit control groups, and the node types and diagnostic names of USB terminal types.
#pragma once

#include "drivers/bulk/driver.h"
#include "drivers/bulk/entities.h"
#include "drivers/common/filter_chain.h"
#include "drivers/common/terminal_types.h"
#include "platform/ks/ksmedia.h"
#include "platform/ks/pcfilter.h"

namespace drivers::bulk {

using FilterChainLink = FilterChainLinkOf<CUSBAudioEntity>;
using FilterPinRecord = FilterPinRecordOf<CUSBAudioEntity>;
using FilterNodeRecord = FilterNodeRecordOf<CUSBAudioEntity>;
static_assert(sizeof(FilterChainLink) == 32);
static_assert(sizeof(FilterPinRecord) == kFilterRecordSize);
static_assert(offsetof(FilterPinRecord, link) == kFilterLinkOffset);
static_assert(sizeof(FilterNodeRecord) == kFilterRecordSize);
static_assert(offsetof(FilterNodeRecord, link) == kFilterLinkOffset);

}  // namespace drivers::bulk
