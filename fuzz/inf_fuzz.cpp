// The tool's INF reader: any bytes as an INF file, then the Models sections
// chosen for two Windows versions and a child's IDs matched against them. The
// reader must stay inside its bytes and end with a document or a message
// that names the file (and the line, for what is wrong inside it).
#include "inf.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20) {
        return 0;
    }
    const cbsim::Bytes bytes(data, data + size);
    std::string error;
    const std::optional<cbsim::InfDocument> inf = cbsim::ParseInf(bytes, "fuzz.inf", &error);
    if (!inf) {
        if (error.rfind("fuzz.inf", 0) != 0) {
            std::fprintf(stderr, "fuzz: refused without naming the file: %s\n", error.c_str());
            std::abort();
        }
        return 0;
    }
    for (const cbsim::WindowsVersion version : {cbsim::WindowsVersion{6, 1}, cbsim::WindowsVersion{10, 0}}) {
        const std::optional<std::vector<cbsim::ModelsChoice>> models = cbsim::ChooseModels(*inf, version, &error);
        if (!models) {
            if (error.empty()) {
                std::fprintf(stderr, "fuzz: no models without a message\n");
                std::abort();
            }
            continue;
        }
        const cbsim::InfMatch match = cbsim::MatchModels(
            *inf, *models, {"USB\\VID_1209&PID_0001&MI_00"},
            {"USB\\CLASS_02&SUBCLASS_02&PROT_01", "USB\\CLASS_02&SUBCLASS_02", "USB\\CLASS_02"});
        if (match.matched && match.rank > 0x3FFF) {
            std::fprintf(stderr, "fuzz: a rank outside the identifier scores: 0x%X\n", match.rank);
            std::abort();
        }
    }
    return 0;
}
