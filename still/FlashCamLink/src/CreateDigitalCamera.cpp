#include "FlashCamLink/KDDigitalCamera.h"

// The camera object lands next; until then no camera is found.
extern "C" HRESULT CreateDigitalCamera(IKDDigitalCamera** camera)
{
    if (camera != nullptr) *camera = nullptr;
    return E_NOTIMPL;
}
