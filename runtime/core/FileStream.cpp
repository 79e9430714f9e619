// A read-only stream over a file.
#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include "HostObject.h"
#include "StreamPosition.h"
#include "VireRuntimeObjects.h"

namespace VireRuntime {
namespace {

// Serves reads and seeks from an open C file, whose size is measured once at opening and bounds
// later reads. OpenFileStream checks the path, opens and measures the file, then passes the handle
// to the stream, which closes it when destroyed. The stream keeps its own 64-bit position, which
// Read and Seek move in step with the file's.
class FileStream final : public HostObject<IVireStream> {
public:
    static ClassInfo& ClassDescription() { return FileStreamClass(); }

    FileStream(std::FILE* file, int64_t size) : HostObject(&FileStreamClass()), m_file(file), m_size(size) {}
    ~FileStream() override { std::fclose(m_file); }

    int32_t Read(void* buffer, uint32_t count) override {
        if (buffer == nullptr && count != 0) return -1;
        if (m_position >= m_size) return 0;
        size_t delivered = std::fread(buffer, 1, ClampedCount(count), m_file);
        // An error after some bytes arrived still delivers those bytes, and the position counts
        // them; only a read that got nothing reports -1.
        if (delivered == 0 && std::ferror(m_file)) return -1;
        m_position += static_cast<int64_t>(delivered);
        return static_cast<int32_t>(delivered);
    }
    int32_t Write(const void* /*buffer*/, uint32_t /*count*/) override { return -1; }
    int32_t Seek(int32_t offset, int32_t origin) override {
        int64_t target = SeekTarget(m_position, m_size, offset, origin);
        if (target < 0 || std::fseek(m_file, static_cast<long>(target), SEEK_SET) != 0) return -1;
        // Set only after fseek succeeded, so a failed seek leaves the position as it was.
        m_position = target;
        return static_cast<int32_t>(target);
    }
    int32_t Tell() override { return ClampedPosition(m_position); }
    int32_t GetSize() override { return ClampedPosition(m_size); }

private:
    std::FILE* m_file;
    int64_t m_size;
    int64_t m_position = 0;
};

// The file's size, or -1 when it cannot be found (a pipe, a directory).
int64_t SizeOf(std::FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    long size = std::ftell(file);
    // Back to the start, to match the stream's initial position of 0.
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) return -1;
    return size;
}

}  // namespace

// Returns a stream holding one reference for the caller, or null with an errno value in
// `errorNumber`, which may be null and receives 0 on success.
IVireStream* OpenFileStream(const char* path, int* errorNumber) {
    int error = 0;
    IVireStream* stream = nullptr;
    struct stat status;
    std::FILE* file = nullptr;
    if (path == nullptr)
        error = EINVAL;
    else if (stat(path, &status) == 0 && S_ISDIR(status.st_mode))
        error = EISDIR;
    else if ((file = std::fopen(path, "rb")) == nullptr)
        error = errno;
    if (file == nullptr) {
    } else {
        int64_t size = SizeOf(file);
        stream = size < 0 ? nullptr : CreateHostObject<FileStream>(file, size);
        if (stream == nullptr) {
            error = size < 0 ? EINVAL : ENOMEM;
            // No stream took the handle over, so it has to be closed here.
            std::fclose(file);
        }
    }
    if (errorNumber != nullptr) *errorNumber = error;
    return stream;
}

}  // namespace VireRuntime
