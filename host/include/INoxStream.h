// The host's plain byte stream. Read delivers the full count whenever that many bytes exist
// (waiting for data still arriving) and less only at the end of the data.
#pragma once

#include <cstdint>

class INoxStream {
public:
    virtual int32_t Read(void* buffer, uint32_t count) = 0;  // bytes delivered, negative on error
    virtual int32_t Write(const void* buffer, uint32_t count) = 0;
    virtual int32_t Seek(int32_t offset, int32_t origin) = 0;  // origin 0 start, 1 current, 2 end; negative on failure
    virtual int32_t Tell() = 0;
    virtual int32_t GetSize() = 0;

protected:
    ~INoxStream() = default;
};
