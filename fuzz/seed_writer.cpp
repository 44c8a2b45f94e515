// Writes the seed corpora of the device-side targets: every lsusb fixture
// and the tool's sample device, each plain and with a few ways of answering.
//
//   fuzz_seed_writer FIXTURE_DIR CORPUS_DIR
//
// as in: build/fuzz/fuzz/fuzz_seed_writer tests/fixtures/lsusb fuzz/corpus
#include "device_import.h"
#include "fuzz_device_input.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;
using fuzzinput::Bytes;

namespace {

// The device as records: descriptors, language list and strings.
Bytes Encode(const cbsim::ImportedDevice& device)
{
    Bytes out;
    const Bytes& sysfs = device.sysfs;
    if (sysfs.size() < 18) {
        return out;
    }
    fuzzinput::PutDevice(out, Bytes(sysfs.begin(), sysfs.begin() + 18));
    size_t offset = 18;
    while (offset + 4 <= sysfs.size()) {
        size_t total = sysfs[offset + 2] | sysfs[offset + 3] << 8;
        if (total < 9 || offset + total > sysfs.size()) {
            break;
        }
        fuzzinput::PutConfiguration(out, Bytes(sysfs.begin() + offset, sysfs.begin() + offset + total));
        offset += total;
    }
    if (device.languageList) {
        fuzzinput::PutLanguages(out, {4, 3, 0x09, 0x04});
    }
    for (const auto& [index, text] : device.strings) {
        std::u16string wide = cbsim::Utf16FromUtf8(text);
        if (wide.size() > 126) {
            wide.resize(126);
        }
        Bytes raw = {uint8_t(2 + 2 * wide.size()), 3};
        for (char16_t c : wide) {
            raw.push_back(uint8_t(c));
            raw.push_back(uint8_t(c >> 8));
        }
        fuzzinput::PutString(out, index, simusb::LanguageEnglishUs, raw);
    }
    return out;
}

void Write(const fs::path& path, const Bytes& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Kinds are numbered as each target's rules list them: 0 is the descriptor
// request in both, 1 the configuration selection, 2 the interface selection.
std::vector<std::pair<std::string, Bytes>> Variants(const Bytes& device)
{
    std::vector<std::pair<std::string, Bytes>> variants;
    variants.push_back({"plain", device});
    Bytes deferred = device;
    fuzzinput::PutU8(deferred, fuzzinput::TagDeferAll);
    variants.push_back({"deferred", deferred});
    Bytes shortConfiguration = device;
    // The whole configuration read comes back 40 bytes long.
    fuzzinput::PutFault(shortConfiguration, 0, 0, 0, 0, 0);
    fuzzinput::PutFault(shortConfiguration, 0, 2, 0, 40, 4, USB_CONFIGURATION_DESCRIPTOR_TYPE);
    variants.push_back({"short-configuration", shortConfiguration});
    Bytes selectionFails = device;
    fuzzinput::PutFault(selectionFails, 2, 1, 0, 0, 2);
    variants.push_back({"interface-selection-stalls", selectionFails});
    Bytes stringTimesOut = device;
    fuzzinput::PutFault(stringTimesOut, 0, 3, 0, 0, 4, USB_STRING_DESCRIPTOR_TYPE);
    variants.push_back({"string-times-out", stringTimesOut});
    return variants;
}

// Two HID functions behind an association whose first interface (5) is not
// there: discovery ends at the association and logs what it leaves.
Bytes AssociationWithoutItsInterface()
{
    const Bytes body = {
        8, 0x0B, 5, 1, 0x03, 0, 0, 0,                          // association of interface 5
        9, 4, 0, 0, 1, 0x03, 0, 0, 0, 7, 5, 0x81, 3, 8, 0, 10,  // interface 0, interrupt IN
        9, 4, 1, 0, 1, 0x03, 0, 0, 0, 7, 5, 0x82, 3, 8, 0, 10,  // interface 1, interrupt IN
    };
    const size_t total = 9 + body.size();
    Bytes configuration = {9, 2, uint8_t(total), uint8_t(total >> 8), 2, 1, 0, 0x80, 50};
    configuration.insert(configuration.end(), body.begin(), body.end());
    Bytes out;
    fuzzinput::PutDevice(out, {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0xAB, 0x00, 0xCD, 0x00, 0x00, 0x01, 0, 0, 0, 1});
    fuzzinput::PutConfiguration(out, configuration);
    return out;
}

// The device fuzzer's own (version 2): the records above behind the marker,
// then kernel faults or steps. The query-then-cancel seed for every device,
// the others for the sample only, whose functions are of every kind.
std::vector<std::pair<std::string, Bytes>> DeviceFuzzVariants(const Bytes& device, bool sample)
{
    enum : uint8_t { Pool = 0, CreateDevice = 1, AllocateIrp = 2, AttachDevice = 3 };
    enum : uint8_t { Removal = 0, SurpriseRemoval = 1, SleepRestartRemoval = 2 };
    auto version2 = [&device]() {
        Bytes out;
        fuzzinput::PutVersion2Marker(out);
        out.insert(out.end(), device.begin(), device.end());
        return out;
    };
    std::vector<std::pair<std::string, Bytes>> variants;

    // Stop and remove given up at the bus device, then at the first and
    // second child; afterwards the clients' requests and a stop that is not.
    Bytes cancels = version2();
    fuzzinput::PutQueryThenCancel(cancels, 0, 0);
    fuzzinput::PutQueryThenCancel(cancels, 1, 0);
    fuzzinput::PutQueryThenCancel(cancels, 2, 0);
    fuzzinput::PutQueryThenCancel(cancels, 3, 1);
    fuzzinput::PutExerciseClients(cancels);
    fuzzinput::PutEnding(cancels, SleepRestartRemoval);
    variants.push_back({"query-then-cancel", cancels});
    if (!sample) {
        return variants;
    }

    // Every request of a driver above, at the bus device and at a child.
    constexpr uint32_t kBufferedControlCode = 0x00222000;  // FILE_DEVICE_UNKNOWN, function 0x800
    Bytes requests = version2();
    for (uint8_t target : {0, 1}) {
        for (uint8_t major = 0; major < 7; ++major) {
            fuzzinput::PutRequest(requests, major, target, 16, major == 5 ? kBufferedControlCode : 0);
        }
        // Internal: a URB of zeros, then the port status with no argument.
        fuzzinput::PutRequest(requests, 7, target, 16, IOCTL_INTERNAL_USB_SUBMIT_URB);
        fuzzinput::PutRequest(requests, 7, target, 0, IOCTL_INTERNAL_USB_GET_PORT_STATUS);
    }
    fuzzinput::PutEnding(requests, Removal);
    variants.push_back({"requests-from-above", requests});

    // Every Plug and Play query of the steps, at the bus device and a child.
    Bytes queries = version2();
    for (uint8_t target : {0, 1}) {
        for (uint8_t minor = 0; minor < 8; ++minor) {
            fuzzinput::PutPnpQuery(queries, minor, target, 16, 1);
        }
    }
    // The target relation at a child without a list from above.
    fuzzinput::PutPnpQuery(queries, 7, 2, 0, 0);
    fuzzinput::PutEnding(queries, SurpriseRemoval);
    variants.push_back({"plug-and-play-queries", queries});

    // A transfer on each of the first pipes of the first function, a reset
    // and an abort of its first pipe, and the port status; then the same
    // with no transfer or pipe request ever answered (the client cancels
    // each at its time-out).
    Bytes pipes = version2();
    for (uint8_t pipe = 0; pipe < 4; ++pipe) {
        fuzzinput::PutPipeRequest(pipes, 0, 0, pipe, 64);
    }
    fuzzinput::PutPipeRequest(pipes, 0, 1, 0, 0);
    fuzzinput::PutPipeRequest(pipes, 0, 2, 0, 0);
    fuzzinput::PutPipeRequest(pipes, 1, 3, 0, 0);
    Bytes pipesLater = pipes;
    fuzzinput::PutEnding(pipes, Removal);
    variants.push_back({"pipe-requests", pipes});
    // Kinds 6 to 8 of version 2: bulk, reset pipe, abort pipe.
    for (uint8_t kind : {6, 7, 8}) {
        fuzzinput::PutFault(pipesLater, kind, 3, 0, 0, 2);
    }
    fuzzinput::PutEnding(pipesLater, SurpriseRemoval);
    variants.push_back({"pipe-requests-never-answered", pipesLater});

    // Three class requests out at once, answered later: they meet in the
    // pass-through queue. Then never answered: at the time-out the queued
    // ones are cancelled in the queue, the first at the device.
    Bytes atOnce = version2();
    fuzzinput::PutU8(atOnce, fuzzinput::TagDeferAll);
    fuzzinput::PutRequestsAtOnce(atOnce, 2);
    fuzzinput::PutEnding(atOnce, Removal);
    variants.push_back({"requests-at-once", atOnce});
    Bytes atOnceNeverAnswered = version2();
    fuzzinput::PutFault(atOnceNeverAnswered, 5, 3, 0, 0, 2);  // kind 5: Control
    fuzzinput::PutRequestsAtOnce(atOnceNeverAnswered, 2);
    fuzzinput::PutEnding(atOnceNeverAnswered, Removal);
    variants.push_back({"requests-at-once-never-answered", atOnceNeverAnswered});

    // The driver's first call of each kind fails: the load (pool), the bus
    // device's object (logged), its attach, its first IRP; then the first
    // child's object.
    const struct {
        const char* name;
        uint8_t kind;
        uint16_t n;
    } faults[] = {
        {"first-allocation-fails", Pool, 1},
        {"no-bus-device-object", CreateDevice, 1},
        {"no-first-child-object", CreateDevice, 2},
        {"first-irp-allocation-fails", AllocateIrp, 1},
        {"attach-fails", AttachDevice, 1},
    };
    for (const auto& fault : faults) {
        Bytes bytes = version2();
        fuzzinput::PutKernelFault(bytes, fault.kind, fault.n);
        fuzzinput::PutQueryThenCancel(bytes, 0, 0);
        fuzzinput::PutEnding(bytes, SleepRestartRemoval);
        variants.push_back({fault.name, bytes});
    }
    return variants;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: fuzz_seed_writer FIXTURE_DIR CORPUS_DIR\n";
        return 2;
    }
    std::vector<std::pair<std::string, cbsim::ImportedDevice>> devices;
    devices.push_back({"sample", cbsim::SampleDevice()});
    for (const fs::directory_entry& entry : fs::directory_iterator(argv[1])) {
        if (entry.path().extension() != ".txt") {
            continue;
        }
        std::ifstream file(entry.path());
        std::stringstream text;
        text << file.rdbuf();
        cbsim::ImportResult result = cbsim::ImportLsusbText(text.str(), entry.path().filename(), {});
        if (!result.device) {
            // Some listings leave bytes out; the others still make seeds.
            std::cerr << "skipped: " << result.error << "\n";
            continue;
        }
        devices.push_back({entry.path().stem().string(), *result.device});
    }
    for (const char* target : {"usb_access_fuzz", "device_fuzz"}) {
        fs::path directory = fs::path(argv[2]) / target;
        fs::create_directories(directory);
        for (const auto& [name, device] : devices) {
            for (const auto& [variant, bytes] : Variants(Encode(device))) {
                Write(directory / (name + "." + variant), bytes);
            }
            if (std::string(target) != "device_fuzz") {
                continue;
            }
            if (name == "sample") {
                Write(directory / "association-without-its-interface", AssociationWithoutItsInterface());
            }
            for (const auto& [variant, bytes] : DeviceFuzzVariants(Encode(device), name == "sample")) {
                Write(directory / (name + "." + variant), bytes);
            }
        }
    }
    return 0;
}
