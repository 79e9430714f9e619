// A WebMParser over bytes in memory, read from the test thread as its decoders would: frames
// are taken from the packet queues and described as plain records. Every wait has a guard so
// that a hang fails the test instead of stalling it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "IVideoContainerParser.h"
#include "MemoryStream.h"
#include "Metadata.h"
#include "NOXMemory.h"

struct QueuedItem {
    bool marker = false;
    uint64_t timestamp = 0;
    bool beforeTarget = false;
    bool followsGap = false;
    std::vector<uint32_t> sizes;
    bool hasAdditional = false;
    uint32_t additionalSize = 0;
};

inline QueuedItem Describe(const IEncodedFrame& frame) {
    QueuedItem item;
    item.marker = frame.IsMarker();
    item.timestamp = frame.GetTimestamp();
    item.beforeTarget = frame.IsBeforeSeekTarget();
    item.followsGap = frame.FollowsGap();
    for (uint32_t i = 0; i < frame.GetFrameCount(); ++i) {
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        if (frame.GetFrameData(i, &data, &size)) item.sizes.push_back(size);
    }
    const uint8_t* data = nullptr;
    item.hasAdditional = frame.GetAdditionalData(&data, &item.additionalSize);
    return item;
}

using Milliseconds = std::chrono::milliseconds;
constexpr Milliseconds kGuard{60000};  // a guard against a hang only

class ParserUnderTest {
public:
    using Queue = FrameQueue<IEncodedFrame>;

    // `prepare` sets the stream up (holds, faults) before the parser's thread reads from it.
    explicit ParserUnderTest(std::vector<uint8_t> bytes, uint32_t wanted = WantAudioTrack | WantVideoTrack,
                             int audioTrackIndex = 0, bool looped = false,
                             const std::function<void(MemoryStream&)>& prepare = nullptr)
        : stream(std::move(bytes)) {
        if (prepare) prepare(stream);
        parser.reset(CreateVideoContainerParser(&stream, wanted, audioTrackIndex, looped));
    }

    IVideoContainerParser* operator->() const { return parser.get(); }

    // True when the metadata was published; false when opening failed or the guard ran out.
    bool WaitForMetadata() {
        return WaitFor([this] { return parser->IsMetadataReady() || parser->GetError() != 0; }) &&
               parser->IsMetadataReady();
    }

    template <class Condition>
    static bool WaitFor(Condition condition, Milliseconds guard = kGuard) {
        auto deadline = std::chrono::steady_clock::now() + guard;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }

    // Takes `count` items from a queue as they arrive; fewer when it ends or the guard runs out.
    static std::vector<QueuedItem> Take(Queue* queue, size_t count, Milliseconds guard = kGuard) {
        std::vector<QueuedItem> items;
        if (queue == nullptr) return items;
        WaitFor(
            [&] {
                while (items.size() < count) {
                    FramePtr<IEncodedFrame> frame = queue->TakeFront();
                    if (!frame) return queue->IsFinished() && queue->GetCount() == 0;
                    items.push_back(Describe(*frame));
                }
                return true;
            },
            guard);
        return items;
    }

    // Takes everything from both queues until both are finished and empty.
    void DrainToEnd(std::vector<QueuedItem>* video, std::vector<QueuedItem>* audio, Milliseconds guard = kGuard) {
        Queue* queues[2] = {parser->GetVideoQueue(), parser->GetAudioQueue()};
        std::vector<QueuedItem>* lists[2] = {video, audio};
        bool ended = WaitFor(
            [&] {
                bool done = true;
                for (int i = 0; i < 2; ++i) {
                    if (queues[i] == nullptr) continue;
                    for (FramePtr<IEncodedFrame> frame = queues[i]->TakeFront(); frame; frame = queues[i]->TakeFront())
                        if (lists[i] != nullptr) lists[i]->push_back(Describe(*frame));
                    done = done && queues[i]->IsFinished() && queues[i]->GetCount() == 0;
                }
                return done;
            },
            guard);
        if (!ended) ADD_FAILURE() << "the packet queues did not end";
    }

    MemoryStream stream;
    NoxTrackedPtr<IVideoContainerParser> parser;
};

// Items that are not markers, with their timestamps only.
inline std::vector<uint64_t> Times(const std::vector<QueuedItem>& items) {
    std::vector<uint64_t> times;
    for (const QueuedItem& item : items)
        if (!item.marker) times.push_back(item.timestamp);
    return times;
}

// What a queue holds from the first seek marker on. A packet that the reader was pushing while
// the seek's flush ran may come before the marker; a decoder drops what precedes a marker.
inline std::vector<QueuedItem> FromMarker(const std::vector<QueuedItem>& items) {
    auto marker = std::find_if(items.begin(), items.end(), [](const QueuedItem& item) { return item.marker; });
    return std::vector<QueuedItem>(marker, items.end());
}
