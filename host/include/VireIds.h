// Names by which the host identifies interfaces and classes. Both compare by text, so that an
// id built in one module equals the same id built in another.
#pragma once

#include <cstdint>
#include <cstring>

namespace Ve {

class IID {
public:
    constexpr explicit IID(const char* name) : m_name(name) {}

    bool IsEqual(const IID& other) const {
        return m_name == other.m_name || (m_name && other.m_name && std::strcmp(m_name, other.m_name) == 0);
    }
    const char* GetName() const { return m_name; }

private:
    const char* m_name;
};

// A class: the module that defines it and its name within that module.
class Clsid {
public:
    constexpr Clsid(const char* module, const char* name) : m_module(module), m_name(name) {}

    bool IsEqual(const Clsid& other) const {
        return std::strcmp(m_module, other.m_module) == 0 && std::strcmp(m_name, other.m_name) == 0;
    }
    const char* GetName() const { return m_name; }
    const char* GetModule() const { return m_module; }

private:
    const char* m_module;
    const char* m_name;
};

// One interface of a class: its id and the distance in bytes from the object's IRoot to it.
// A table of these ends with an entry whose iid is null.
struct InterfaceEntry {
    const IID* iid;
    intptr_t offset;
};

}  // namespace Ve
