/*
 * Starts a device in the Constructed state, with capabilities zeroed before Size and Version are
 * filled in.
 */
#include "framework/pnp_device.h"

PnpDevice::PnpDevice()
    : devicePowerState(PowerDeviceUnspecified),
      pnpState(PnpState::Constructed),
      previousPnpState(PnpState::Constructed)
{
    RtlZeroMemory(&capabilities, sizeof(capabilities));
    capabilities.Size = sizeof(DEVICE_CAPABILITIES);
    capabilities.Version = 1;
}

PnpDevice::~PnpDevice() {}
