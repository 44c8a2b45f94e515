// Reading a device file: the format is told by its first bytes, the sysfs
// layout is checked by the same reader the simulated device uses.
#include "device_import.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace cbsim {

std::optional<Bytes> ReadInputFile(const std::string& path, std::string* error)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        *error = path + ": cannot be read: " + std::strerror(errno);
        return std::nullopt;
    }
    if (S_ISDIR(status.st_mode)) {
        *error = path + ": is a directory, not a file";
        return std::nullopt;
    }
    if (S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) > MaximumInputSize) {
        *error = path + ": the file holds " + std::to_string(status.st_size) +
                 " bytes; device files above " + std::to_string(MaximumInputSize) +
                 " bytes (16 MiB) are refused";
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = path + ": cannot be opened: " + std::strerror(errno);
        return std::nullopt;
    }
    // Read at most one byte past the limit: a pipe does not tell its size.
    Bytes data;
    char buffer[65536];
    while (file) {
        file.read(buffer, sizeof buffer);
        data.insert(data.end(), buffer, buffer + file.gcount());
        if (data.size() > MaximumInputSize) {
            *error = path + ": more than " + std::to_string(MaximumInputSize) +
                     " bytes (16 MiB); device files that large are refused";
            return std::nullopt;
        }
    }
    if (file.bad()) {
        *error = path + ": reading failed";
        return std::nullopt;
    }
    return data;
}

ImportResult ImportSysfs(const Bytes& data, const std::string& fileName)
{
    std::string problem;
    if (!simusb::DescriptorSet::FromSysfs(data, &problem)) {
        return ImportResult::Failure(fileName + ": " + problem);
    }
    ImportedDevice device;
    device.sysfs = data;
    device.source = fileName;
    device.languageList = false;
    ImportResult result;
    result.device = std::move(device);
    return result;
}

namespace {

bool LooksLikeText(const Bytes& data)
{
    size_t control = 0;
    for (uint8_t byte : data) {
        if (byte == 0) {
            return false;
        }
        if (byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t') {
            ++control;
        }
    }
    return control * 100 <= data.size();
}

}  // namespace

ImportResult ImportDeviceFile(const std::string& path, const DevicePick& pick,
                              const std::string& stringsPath)
{
    std::string error;
    std::optional<Bytes> data = ReadInputFile(path, &error);
    if (!data) {
        return ImportResult::Failure(error);
    }
    if (data->empty()) {
        return ImportResult::Failure(path + ": the file is empty");
    }
    const bool sysfs = (*data)[0] == 18 && (data->size() < 2 || (*data)[1] == 1);
    if (sysfs) {
        if (!pick.text.empty()) {
            return ImportResult::Failure(path + ": --pick applies to lsusb text; this file is "
                                                "the sysfs descriptors of one device");
        }
        ImportResult result = ImportSysfs(*data, path);
        if (!result.device || stringsPath.empty()) {
            return result;
        }
        std::optional<Bytes> stringsData = ReadInputFile(stringsPath, &error);
        if (!stringsData) {
            return ImportResult::Failure(error);
        }
        std::optional<std::map<uint8_t, std::string>> strings = ParseStringsText(
            std::string_view(reinterpret_cast<const char*>(stringsData->data()), stringsData->size()),
            stringsPath, &error);
        if (!strings) {
            return ImportResult::Failure(error);
        }
        result.device->strings = std::move(*strings);
        result.device->languageList = true;
        return result;
    }
    if (!LooksLikeText(*data)) {
        return ImportResult::Failure(
            path + ": byte 0: neither the sysfs descriptors layout (which starts with 12 01, an "
                   "18-byte device descriptor) nor the text of lsusb -v");
    }
    if (!stringsPath.empty()) {
        return ImportResult::Failure(stringsPath + ": --strings applies to the sysfs layout; " +
                                     path + " is lsusb text, whose strings are taken from it");
    }
    return ImportLsusbText(
        std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), path, pick);
}

std::u16string Utf16FromUtf8(std::string_view text)
{
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        uint32_t code = 0xFFFD;
        size_t length = 1;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            length = 0;
        }
        bool valid = length > 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

std::optional<simusb::DescriptorSet> ToDescriptorSet(const ImportedDevice& device,
                                                     std::string* error)
{
    std::optional<simusb::DescriptorSet> set = simusb::DescriptorSet::FromSysfs(device.sysfs, error);
    if (!set) {
        return set;
    }
    if (!device.languageList) {
        set->RemoveLanguageList();
        return set;
    }
    set->SetLanguages({simusb::LanguageEnglishUs});
    for (const auto& [index, text] : device.strings) {
        std::u16string wide = Utf16FromUtf8(text);
        // A string descriptor holds at most 126 UTF-16 units.
        if (wide.size() > 126) {
            wide.resize(126);
        }
        set->SetString(index, wide);
    }
    return set;
}

}  // namespace cbsim
