// usbqn740_w's entry point: the camera layer registers with its camera
// framework, which registers the adapter with the stream class.
#include "camera.h"
#include "ipp/ippi.h"
#include "kernel/entry.h"

// No exception leaves it (kernel/entry.h).
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    return kernel::GuardDriverEntry("DriverEntry", [&] {
        // The image primitives take their working memory from the driver's pool.
        ippSetMemoryFunctions(CamIppAllocate, CamIppFree);
        return static_cast<NTSTATUS>(USBCAMD_DriverEntry(driverObject, registryPath, sizeof(CAMERA_CONTEXT),
                                                         sizeof(ULONG), CamAdapterReceivePacket));
    });
}
