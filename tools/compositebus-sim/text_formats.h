// The text inputs: how the text is encoded, which format it is in, and the
// outputs of other tools that are recognised and refused with what to run
// instead.
#pragma once

#include "device_import.h"

#include <optional>
#include <string>

namespace cbsim {

// UTF-8 text (a byte-order mark dropped), or UTF-16 of either byte order
// after its byte-order mark, as UTF-8; nothing when the bytes are no text.
std::optional<std::string> TextOf(const Bytes& data);
// The same for a file that must be text anyway (the strings file): bytes
// that are no text are passed on as they are, for its parser to refuse.
std::string DecodeText(const Bytes& data);

// Text told apart by its content: lsusb -v output, C or C++ array
// initializers, a hex dump (xxd, hexdump -C, od, plain hex); the outputs of
// usb-devices, the debugfs devices file and lsusb -t are refused with the
// command that gives what the driver needs.
ImportResult ImportText(const std::string& text, const std::string& fileName,
                        const ImportOptions& options);

// A message when the text is the output of usb-devices, the debugfs
// `devices` file or lsusb -t; empty otherwise.
std::string RecogniseOtherTools(const std::string& text, const std::string& fileName);

// A sysfs device folder (/sys/bus/usb/devices/1-2 or a copy of one).
ImportResult ImportSysfsFolder(const std::string& path, const ImportOptions& options);

}  // namespace cbsim
