// The capture of every fixture's whole scenario, as Wireshark's tshark reads
// it: every packet decodes without a malformed packet or an expert error,
// and the descriptors tshark decodes are the device's own. Needs tshark; the
// test is skipped without it unless COMPOSITEBUS_REQUIRE_TSHARK is set (CI
// sets it).
#include "tool_fixtures.h"

#include "simusb/descriptor_set.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace cbsim::test {
namespace {

// The standard output of a shell command, and its exit status.
std::pair<int, std::string> Shell(const std::string& command)
{
    // A command that cannot be started at all gives status -1 and empty output, so a caller that
    // tests for 0 sees it as a failure like any other.
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, output};
    }
    char buffer[4096];
    size_t n;
    // fread says how many bytes arrived, and just that many are appended. The buffer is never
    // treated as a C string, so a short last block or a zero byte in the output is kept exactly.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    // pclose waits for the command to end, so it must come after the pipe is drained. It returns a
    // wait status rather than the bare exit code, which is why callers compare it only with 0.
    return {::pclose(pipe), output};
}

bool HaveTshark()
{
    // Both output streams go to /dev/null because only the status matters: the shell returns
    // nonzero when it finds no tshark to run.
    return Shell("tshark --version >/dev/null 2>&1").first == 0;
}

using Frame = std::map<std::string, std::vector<long>>;

// The fields of the standard descriptors compared, by the descriptor that
// holds them in tshark's tree.
const std::map<std::string, std::vector<std::string>> DescriptorFields = {
    {"DEVICE DESCRIPTOR",
     {"usb.bcdUSB", "usb.bDeviceClass", "usb.bDeviceSubClass", "usb.bDeviceProtocol", "usb.bMaxPacketSize0",
      "usb.idVendor", "usb.idProduct", "usb.bcdDevice", "usb.iManufacturer", "usb.iProduct",
      "usb.iSerialNumber", "usb.bNumConfigurations"}},
    {"CONFIGURATION DESCRIPTOR", {"usb.bConfigurationValue", "usb.wTotalLength", "usb.bNumInterfaces"}},
    {"INTERFACE DESCRIPTOR",
     {"usb.bInterfaceNumber", "usb.bAlternateSetting", "usb.bNumEndpoints", "usb.bInterfaceClass",
      "usb.bInterfaceSubClass", "usb.bInterfaceProtocol"}},
    {"ENDPOINT DESCRIPTOR", {"usb.bEndpointAddress", "usb.bmAttributes", "usb.wMaxPacketSize", "usb.bInterval"}},
};

// The value of attribute `name` in a PDML line.
std::string Attribute(const std::string& line, const std::string& name)
{
    // The leading space makes the key match a whole attribute name. Without it, a search for
    // name=" would also hit the end of showname=". With it, a line holding name="usb.idProduct"
    // yields usb.idProduct.
    const std::string key = " " + name + "=\"";
    const size_t at = line.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const size_t start = at + key.size();
    // The value runs up to the next quote. An attribute that is absent and one that is present but
    // empty both come back as an empty string, so callers cannot tell them apart.
    return line.substr(start, line.find('"', start) - start);
}

// Either map stays empty when the frame holds no such descriptor, and the test relies on that to
// decide what to compare. Values are lists because one configuration can repeat a field for
// several interfaces or endpoints.
struct DecodedFrame {
    long number = 0;
    std::vector<std::string> problems;  // malformed, expert errors
    Frame device;                       // of a device descriptor, when it holds one
    Frame configuration;                // of a configuration descriptor, when it holds one
};

// tshark's tree of every frame (PDML), read line by line: each descriptor
// is a field of its own ("ENDPOINT DESCRIPTOR") in a wrapper of its own.
std::vector<DecodedFrame> Decode(const std::string& capture)
{
    const auto [status, output] = Shell("tshark -r '" + capture + "' -T pdml 2>/dev/null");
    // This is an EXPECT because gtest's ASSERT macros need a function that returns void. After a
    // failure the frames that were read are still returned.
    EXPECT_EQ(status, 0);
    std::vector<DecodedFrame> frames;
    std::istringstream lines(output);
    std::string line;
    // These two pointers are the parser's state: which fields to collect, and into which map of
    // the current frame. The second is read only while the first is set. Values are parsed with
    // base 0, so 0x0200 and 512 give the same number.
    const std::vector<std::string>* wanted = nullptr;
    Frame* into = nullptr;
    while (std::getline(lines, line)) {
        if (line.find("<packet>") != std::string::npos) {
            frames.emplace_back();
            // Adding a frame can move the vector's elements and leave the map pointer dangling.
            // Clearing the field list here keeps that pointer from being used until a descriptor
            // label in the new frame sets it again.
            wanted = nullptr;
            continue;
        }
        // Lines before the first packet, such as the XML header, belong to no frame.
        if (frames.empty()) {
            continue;
        }
        DecodedFrame& frame = frames.back();
        const std::string name = Attribute(line, "name");
        const std::string show = Attribute(line, "show");
        if (name == "frame.number") {
            frame.number = std::stol(show);
        } else if (name == "_ws.malformed") {
            frame.problems.push_back("frame " + std::to_string(frame.number) + ": malformed");
        } else if (name == "_ws.expert.severity" && std::stol(show) >= 0x00800000) {
            frame.problems.push_back("frame " + std::to_string(frame.number) + ": expert error");
        } else if (line.find("<field name=\"\" show=\"") != std::string::npos) {
            // A new wrapper ends the previous descriptor. If its label matches none of the known
            // ones, collecting stays off, so same-named fields in another kind of descriptor are
            // not picked up.
            wanted = nullptr;
            for (const auto& [label, fields] : DescriptorFields) {
                // Only the start of the text is compared, because tshark may add details after the
                // label.
                if (show.rfind(label, 0) == 0) {
                    wanted = &fields;
                    // Interface and endpoint fields join the configuration's own in one map, in
                    // the order they appear.
                    into = label == "DEVICE DESCRIPTOR" ? &frame.device : &frame.configuration;
                }
            }
        } else if (line.find("</proto>") != std::string::npos) {
            wanted = nullptr;
        } else if (wanted && std::find(wanted->begin(), wanted->end(), name) != wanted->end()) {
            (*into)[name].push_back(std::strtol(show.c_str(), nullptr, 0));
        }
    }
    return frames;
}

Frame ExpectedDevice(const Bytes& d)
{
    // USB words are little-endian: bytes 0x00 0x02 give 0x0200, or 512. The shift binds tighter
    // than the OR. The highest offset read in this function is 17, so the descriptor must have its
    // full 18 bytes.
    auto word = [&](size_t at) { return long(d[at] | d[at + 1] << 8); };
    return {{"usb.bcdUSB", {word(2)}},          {"usb.bDeviceClass", {d[4]}},
            {"usb.bDeviceSubClass", {d[5]}},    {"usb.bDeviceProtocol", {d[6]}},
            {"usb.bMaxPacketSize0", {d[7]}},    {"usb.idVendor", {word(8)}},
            {"usb.idProduct", {word(10)}},      {"usb.bcdDevice", {word(12)}},
            {"usb.iManufacturer", {d[14]}},     {"usb.iProduct", {d[15]}},
            {"usb.iSerialNumber", {d[16]}},     {"usb.bNumConfigurations", {d[17]}}};
}

// The configuration's own fields, and those of its interfaces and endpoints
// when the frame holds more than its first 9 bytes.
Frame ExpectedConfiguration(const Bytes& configuration, bool whole)
{
    const simusb::ConfigurationLayout layout = simusb::ParseConfiguration(configuration);
    Frame frame = {{"usb.bConfigurationValue", {layout.value}},
                   {"usb.wTotalLength", {long(configuration[2] | configuration[3] << 8)}},
                   {"usb.bNumInterfaces", {layout.declaredInterfaces}}};
    // A host commonly reads the 9-byte header first to learn the total length, and such a frame
    // can show only these three fields.
    if (!whole) {
        return frame;
    }
    // Each field's list grows in descriptor order, as it does in Decode, so comparing the maps
    // checks order as well as values. A configuration without endpoints gets no endpoint keys at
    // all, which again matches what Decode produces.
    for (const simusb::InterfaceLayout& setting : layout.interfaces) {
        frame["usb.bInterfaceNumber"].push_back(setting.number);
        frame["usb.bAlternateSetting"].push_back(setting.alternate);
        frame["usb.bNumEndpoints"].push_back(setting.declaredEndpoints);
        frame["usb.bInterfaceClass"].push_back(setting.interfaceClass);
        frame["usb.bInterfaceSubClass"].push_back(setting.subClass);
        frame["usb.bInterfaceProtocol"].push_back(setting.protocol);
        for (const simusb::EndpointLayout& endpoint : setting.endpoints) {
            frame["usb.bEndpointAddress"].push_back(endpoint.address);
            frame["usb.bmAttributes"].push_back(endpoint.attributes);
            frame["usb.wMaxPacketSize"].push_back(endpoint.maxPacketSize);
            frame["usb.bInterval"].push_back(endpoint.interval);
        }
    }
    return frame;
}

// Fixtures whose own descriptors break a rule that tshark checks: the
// capture shows them as they are.
const std::map<std::string, std::string>& KnownFaults()
{
    // Keys are fixture names as EveryFixture reports them. A listed fixture is not merely excused:
    // the test also fails if its fault stops showing, so an outdated entry is noticed.
    static const std::map<std::string, std::string> faults = {
        {"audio-interface-vendor-iad-midi-dfu-0763-2081.txt",
         "its MIDI OUT jack descriptors have bLength 8, a byte short of the 9 that their one input "
         "pin needs (lsusb warns \"Descriptor too short\"); tshark reads on past them"},
    };
    return faults;
}

TEST(CaptureInTshark, EveryFixturesScenarioDecodesCleanlyWithTheDevicesOwnDescriptors)
{
    if (!HaveTshark()) {
        if (std::getenv("COMPOSITEBUS_REQUIRE_TSHARK") != nullptr) {
            FAIL() << "tshark is not installed (apt-get install tshark)";
        }
        GTEST_SKIP() << "tshark is not installed";
    }
    ScratchFolder folder;
    for (const ToolInput& input : EveryFixture(folder)) {
        SCOPED_TRACE(input.name);
        // Each fixture is written to this same path, so the capture must be decoded before the
        // next one runs.
        const std::string capture = folder.path + "/capture.pcap";
        std::vector<std::string> arguments = input.arguments;
        arguments.insert(arguments.end(), {"--pcap", capture, "--scenario", FullScenario()});
        const ToolRun run = RunToolOn(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        const size_t at = run.out.find("Capture: ");
        ASSERT_NE(at, std::string::npos);
        // The label "Capture: " is 9 characters long, so the number starts at that offset, and
        // stoul stops at the first character that is not a digit.
        const size_t written = std::stoul(run.out.substr(at + 9));

        const std::vector<DecodedFrame> frames = Decode(capture);
        EXPECT_EQ(frames.size(), written);

        ImportOptions options;
        options.approximate = true;
        // The expected descriptors come from importing the same input again, not from the capture.
        // An input without arguments stands for the built-in sample device; otherwise the second
        // argument is the path to import.
        const ImportedDevice device =
            input.arguments.empty() ? SampleDevice() : *ImportDevice(input.arguments[1], options).device;
        std::string error;
        const std::optional<simusb::DescriptorSet> set = ToDescriptorSet(device, &error);
        ASSERT_TRUE(set) << error;
        const Frame expectedDevice = ExpectedDevice(set->DeviceDescriptor());
        auto known = KnownFaults().find(input.name);
        size_t devices = 0;
        size_t faulty = 0;
        std::map<long, bool> wholeSeen;
        for (const DecodedFrame& frame : frames) {
            SCOPED_TRACE("frame " + std::to_string(frame.number));
            // The total length shows that a configuration descriptor is present, and an interface
            // number shows that the frame goes beyond its header.
            const bool holdsConfiguration = frame.configuration.count("usb.wTotalLength") != 0;
            const bool whole = frame.configuration.count("usb.bInterfaceNumber") != 0;
            if (!frame.problems.empty()) {
                // A device's own fault shows only where its descriptors are shown whole.
                if (known != KnownFaults().end() && whole) {
                    ++faulty;
                } else {
                    ADD_FAILURE() << frame.problems.front();
                }
            }
            if (!frame.device.empty()) {
                ++devices;
                EXPECT_EQ(frame.device, expectedDevice);
            }
            if (!holdsConfiguration) {
                continue;
            }
            const long value = frame.configuration.at("usb.bConfigurationValue").front();
            const Bytes* configuration = set->ConfigurationByValue(uint8_t(value));
            ASSERT_NE(configuration, nullptr) << "configuration value " << value;
            wholeSeen[value] = wholeSeen[value] || whole;
            const Frame expected = ExpectedConfiguration(*configuration, whole);
            if (frame.problems.empty()) {
                EXPECT_EQ(frame.configuration, expected);
                continue;
            }
            // Where tshark stopped at the fault, what it decoded comes first.
            for (const auto& [field, values] : frame.configuration) {
                const std::vector<long>& all = expected.at(field);
                // The size check must come first: std::equal reads as many expected values as were
                // decoded. With 1, 130, 3 expected, a decoded 1, 130 passes as a prefix and 1, 3
                // fails.
                ASSERT_LE(values.size(), all.size()) << field;
                EXPECT_TRUE(std::equal(values.begin(), values.end(), all.begin())) << field;
            }
        }
        EXPECT_GT(devices, 0u);
        // Byte 5 of a configuration descriptor is its bConfigurationValue, the key used above. A
        // value never seen is inserted as false, so a configuration that was read only as a
        // header, or not at all, fails here.
        for (size_t c = 0; c < set->ConfigurationCount(); ++c) {
            EXPECT_TRUE(wholeSeen[set->Configuration(c)[5]]) << "configuration " << c << " never read whole";
        }
        if (known != KnownFaults().end()) {
            EXPECT_GT(faulty, 0u) << "the device's fault no longer shows: " << known->second;
        }
    }
}

}  // namespace
}  // namespace cbsim::test
