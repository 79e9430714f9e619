// The descriptions of the runtime's stream classes. Every stream answers for IRoot, IVireStream
// and INoxStream; the growing stream also for IVireGrowingStream.
#include "VireRuntimeObjects.h"
#include "VireWeak.h"

namespace VireRuntime {

// Describes the three stream classes, pairing each class id with a main interface and a table of
// the interfaces it answers for. Each description is a function-local static, built on the first
// call and returned by reference, so every caller shares one mutable object. File and memory
// streams use the same table.
const Ve::IID kIID_IVireStream("IVireStream");
const Ve::IID kIID_INoxStream("INoxStream");
const Ve::IID kIID_IVireGrowingStream("IVireGrowingStream");

namespace {

// Each row pairs an interface id with its offset in the object; the row with a null id ends the
// table.
const Ve::InterfaceEntry* StreamInterfaces() {
    static const Ve::InterfaceEntry entries[] = {
        {&kIID_IRoot, 0},
        {&kIID_IVireStream, 0},
        {&kIID_INoxStream, VireInterfaceOffset<IVireStream, INoxStream>()},
        {nullptr, 0},
    };
    return entries;
}

// The INoxStream offset is measured from IVireGrowingStream here, because the offset depends on
// the interface it starts from.
const Ve::InterfaceEntry* GrowingStreamInterfaces() {
    static const Ve::InterfaceEntry entries[] = {
        {&kIID_IRoot, 0},
        {&kIID_IVireStream, 0},
        {&kIID_IVireGrowingStream, 0},
        {&kIID_INoxStream, VireInterfaceOffset<IVireGrowingStream, INoxStream>()},
        {nullptr, 0},
    };
    return entries;
}

}  // namespace

ClassInfo& FileStreamClass() {
    static ClassInfo info{Ve::Clsid("vire", "FileStream"), kIID_IVireStream, "", StreamInterfaces(), nullptr,
                          nullptr, {0, 0, 0}, nullptr, 0, {}};
    return info;
}

ClassInfo& MemoryStreamClass() {
    static ClassInfo info{Ve::Clsid("vire", "MemoryStream"), kIID_IVireStream, "", StreamInterfaces(), nullptr,
                          nullptr, {0, 0, 0}, nullptr, 0, {}};
    return info;
}

ClassInfo& GrowingStreamClass() {
    // The main interface and the table must both be the growing ones, so that the offsets match
    // the type.
    static ClassInfo info{Ve::Clsid("vire", "GrowingStream"), kIID_IVireGrowingStream, "", GrowingStreamInterfaces(),
                          nullptr, nullptr, {0, 0, 0}, nullptr, 0, {}};
    return info;
}

}  // namespace VireRuntime
