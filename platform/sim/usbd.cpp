// The USB driver interface library: building select-configuration requests.
#include "internal.h"

namespace {

// Builds a select-configuration URB in one pool block, with an interface record for each entry of
// the caller's list. A first walk over the list adds up the size, and a second fills the records
// and stores each record's address in its list entry. Both walks use the same size helper and stop
// at the entry whose InterfaceDescriptor is null, so they must stay in step.
constexpr ULONG kUsbdTag = sim::MakeTag("USBD");

// An interface record with `pipes` pipe records: the structure's own first
// pipe slot is counted among them, so a record without pipes is shorter than
// the structure.
size_t InterfaceRecordSize(ULONG pipes)
{
    // With 0 pipes this is the structure less one pipe record, with 1 exactly the structure, and
    // with 3 the structure plus two pipe records.
    return sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION) +
           pipes * sizeof(USBD_PIPE_INFORMATION);
}

}  // namespace

PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                             PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    if (sim::detail::CurrentThread().irql > DISPATCH_LEVEL) {
        sim::Report(sim::rule::BadIrql, InterfaceList,
                    "USBD_CreateConfigurationRequestEx above DISPATCH_LEVEL");
    }
    if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) {
        sim::Report(sim::rule::BadParameter, InterfaceList,
                    "USBD_CreateConfigurationRequestEx without a configuration descriptor or "
                    "an interface list");
        return nullptr;
    }

    // The structure already contains one interface record. It is taken out here because the loop
    // adds every record, including the first, at its real size.
    size_t size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr;
         ++entry) {
        size += InterfaceRecordSize(entry->InterfaceDescriptor->bNumEndpoints);
    }
    // The header's Length is 16 bits; a request that it cannot describe is
    // refused rather than truncated.
    if (size > 0xFFFF) {
        return nullptr;
    }

    auto urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdTag));
    if (urb == nullptr) {
        return nullptr;
    }
    RtlZeroMemory(urb, size);
    urb->UrbSelectConfiguration.Hdr.Length = USHORT(size);
    urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;

    auto record = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr;
         ++entry) {
        PUSB_INTERFACE_DESCRIPTOR descriptor = entry->InterfaceDescriptor;
        auto information = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record);
        ULONG pipes = descriptor->bNumEndpoints;
        // The cast loses nothing: the whole request was found to fit in 16 bits. Length is also
        // the step to the next record.
        information->Length = USHORT(InterfaceRecordSize(pipes));
        information->InterfaceNumber = descriptor->bInterfaceNumber;
        information->AlternateSetting = descriptor->bAlternateSetting;
        information->NumberOfPipes = pipes;
        for (ULONG pipe = 0; pipe < pipes; ++pipe) {
            information->Pipes[pipe].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        // This points into the URB, so it is valid only as long as the URB is.
        entry->Interface = information;
        record += information->Length;
    }
    return urb;
}
