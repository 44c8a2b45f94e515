// Every fixture as the tool takes it, for the tests that run each of them
// whole: the sample, every lsusb dump (those lsusb left bytes out of with
// --approximate), the descriptor bytes in each layout, and a sysfs folder.
#pragma once

#include "tool.h"
#include "tool_test_support.h"

#include <sstream>
#include <string>
#include <vector>

namespace cbsim::test {

struct ToolInput {
    std::string name;
    std::vector<std::string> arguments;  // the device's, without the run's
};

// The sysfs folder of the gadget as the kernel shows it (with a few of the
// other attributes), written into `folder`: its path.
inline std::string WriteGadgetSysfsFolder(const ScratchFolder& folder, const std::string& name = "1-2")
{
    const std::string device = folder.Folder(name);
    folder.Write(name + "/descriptors", ReadBytes(FixtureIn("bytes", "gadget.descriptors")));
    folder.Write(name + "/manufacturer", "pid.codes Test\n");
    folder.Write(name + "/product", "Gadget Serial\n");
    folder.Write(name + "/serial", "0001\n");
    folder.Write(name + "/bConfigurationValue", "1\n");
    folder.Write(name + "/idVendor", "1209\n");
    folder.Write(name + "/speed", "480\n");
    folder.Folder(name + "/power");
    folder.Write(name + "/power/control", "auto\n");
    const std::vector<std::pair<std::string, std::string>> interfaces = {
        {":1.0", "CDC ACM Control\n"}, {":1.1", ""}, {":1.2", "Debug Port\n"}};
    const std::string base = name.substr(name.rfind('/') + 1);
    for (const auto& [suffix, text] : interfaces) {
        const std::string interface = name + "/" + base + suffix;
        folder.Folder(interface);
        folder.Write(interface + "/bInterfaceNumber", "0" + suffix.substr(3) + "\n");
        folder.Write(interface + "/bAlternateSetting", " 0\n");
        if (!text.empty()) {
            folder.Write(interface + "/interface", text);
        }
    }
    return device;
}

inline std::vector<ToolInput> EveryFixture(const ScratchFolder& folder)
{
    std::vector<ToolInput> inputs = {{"the sample", {}}};
    for (const char* name : {"phone-wmc-obex-ecm-0fce-d089.txt", "lte-modem-vendor-ifaces-msc-12d1-1506.txt",
                             "phone-android-rndis-acm-iad-1004-62c4.txt", "usb-dac-hid-uac2-gap-0644-8038.txt",
                             "ethernet-3cfg-vendor-ncm-ecm-20f4-e02b.txt", "board-msc-hid-acm-iad-0d28-0204.txt"}) {
        inputs.push_back({name, {"--device", FixturePath(name)}});
    }
    for (const char* name : {"webcam-uvc-uac-2iad-0458-7067.txt", "audio-interface-vendor-iad-midi-dfu-0763-2081.txt"}) {
        inputs.push_back({name, {"--device", FixturePath(name), "--approximate"}});
    }
    for (const char* name : {"gadget_descriptors.c", "gadget.xxd", "gadget.descriptors"}) {
        inputs.push_back({name, {"--device", FixtureIn("bytes", name)}});
    }
    inputs.push_back({"a sysfs device folder", {"--device", WriteGadgetSysfsFolder(folder)}});
    return inputs;
}

// Every step the scenario has, in an order that makes sense.
inline const char* FullScenario()
{
    return "configure,traffic,stop,start,traffic,sleep,wake,traffic,remove";
}

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline ToolRun RunToolOn(const std::vector<std::string>& arguments)
{
    std::istringstream in;
    std::ostringstream out, err;
    ToolRun run;
    run.status = RunTool(arguments, in, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

}  // namespace cbsim::test
