// The whole device side: the driver loaded, a device built from the input
// added to the Plug and Play manager, attach, start, discovery, the
// children's enumeration and each child's client selecting its
// configuration and sending a few requests, then sleep and wake with every
// client's wait-wake armed followed by stop and restart, or removal, or
// surprise removal, and the unload. Verifier on; a finding or anything
// left over stops the run.
#include "bus_session.h"

#include "simkernel/power.h"

namespace {

using fuzzinput::Bytes;
using simusb::RequestKind;

const fuzzinput::DecodeRules& Rules()
{
    // The start's configuration selection and the parent hub queries wait
    // without limit: those kinds are always answered, if late. The driver's
    // descriptor reads and interface selections have a time-out, and so have
    // the clients' requests that reach the device.
    static const fuzzinput::DecodeRules rules{
        {RequestKind::Descriptor, RequestKind::SelectConfiguration, RequestKind::SelectInterface,
         RequestKind::ParentHubInfo, RequestKind::NodeInformation, RequestKind::Control},
        {RequestKind::Descriptor, RequestKind::SelectInterface, RequestKind::Control},
    };
    return rules;
}

// Requests that the child passes to the device, sent with a time-out so that
// a device that never answers makes the client cancel them.
constexpr ULONG kClientTimeoutMs = fuzzinput::BusSession::ClientTimeoutMs;

void StringRequest(simclients::GenericFunction* function)
{
    UCHAR buffer[255] = {};
    URB urb = {};
    struct _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb.UrbControlDescriptorRequest;
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.TransferBuffer = buffer;
    request.TransferBufferLength = sizeof(buffer);
    request.DescriptorType = USB_STRING_DESCRIPTOR_TYPE;
    request.Index = 1;
    (void)function->Submit(&urb, kClientTimeoutMs);
}

void ClassRequest(simclients::GenericFunction* function)
{
    URB urb = {};
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& request = urb.UrbControlVendorClassRequest;
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    request.Request = 0x22;
    request.Value = 1;
    (void)function->Submit(&urb, kClientTimeoutMs);
}

// What a function driver does with a started child beyond its selection.
void ExerciseClients(fuzzinput::BusSession& session)
{
    for (simclients::GenericFunction* function : session.clients->Functions()) {
        if (!function->Started() || function->Removed()) {
            continue;
        }
        (void)fuzzinput::BusSession::SelectConfiguration(function);
        (void)function->GetConfiguration();
        StringRequest(function);
        ClassRequest(function);
        Bytes configuration = function->ConfigurationDescriptor();
        for (PUSB_INTERFACE_DESCRIPTOR interface : fuzzinput::BusSession::FirstAlternates(configuration)) {
            (void)function->GetInterface(interface->bInterfaceNumber);
            for (ULONG pipes : {0u, 1u, 3u}) {
                (void)fuzzinput::BusSession::SelectInterface(function, interface->bInterfaceNumber, 1, pipes);
            }
        }
        // Back to the unconfigured state, as the function driver's removal does.
        (void)function->Deconfigure();
    }
}

void Settle()
{
    while (sim::RunDeferred()) {
    }
    sim::pnp::ProcessPending();
}

// Every started client arms wait-wake, the machine sleeps (S3), the device
// signals wake if it holds a wait-wake, and the machine returns to S0.
void SleepAndWake(fuzzinput::BusSession& session)
{
    if (!session.NodeAlive() || sim::pnp::Inspect(session.node).state != sim::pnp::NodeState::Started) {
        return;
    }
    for (simclients::GenericFunction* function : session.clients->Functions()) {
        if (function->Started() && !function->Removed()) {
            (void)function->RequestWaitWake(PowerSystemSleeping3);
        }
    }
    (void)sim::power::SetSystemState(PowerSystemSleeping3);
    Settle();
    (void)session.device->SignalWake();
    Settle();
    (void)sim::power::SetSystemState(PowerSystemWorking);
    Settle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzinput::BootMachine();
    {
        fuzzinput::DeviceInput input = fuzzinput::Decode(data, size, Rules());
        fuzzinput::BusSession session;
        session.Plug(input);
        (void)session.Start();
        ExerciseClients(session);
        // How the device leaves, from the input's length so that the
        // records' meaning stays the same.
        switch (size % 3) {
        case 0:
            session.Remove(false);
            break;
        case 1:
            session.Remove(true);
            break;
        default:
            SleepAndWake(session);
            session.StopAndRestart();
            ExerciseClients(session);
            session.Remove(false);
            break;
        }
    }
    fuzzinput::CheckCleanAndShutdown();
    return 0;
}
