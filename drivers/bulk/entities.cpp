// The entity base, the checked conversions, the processing unit and the entity matchers: the members both
// drivers share, defined against this driver's classes.
#include "drivers/bulk/entities.h"

#include "drivers/bulk/usb_audio_device.h"

// Once this driver's classes are complete.
#include "drivers/common/uac_entity_base_members.h"

namespace drivers::bulk {


}  // namespace drivers::bulk
