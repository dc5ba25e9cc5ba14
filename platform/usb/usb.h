// Everything a USB client driver includes: descriptors, URBs, USBD status codes, the internal
// I/O-control codes, the client library routines and the USBDI bus interface.
#pragma once

#include "platform/usb/bus_interface.h"
#include "platform/usb/urb.h"
#include "platform/usb/usb_descriptors.h"
#include "platform/usb/usb_ioctl.h"
#include "platform/usb/usbd_lib.h"
#include "platform/usb/usbd_status.h"
