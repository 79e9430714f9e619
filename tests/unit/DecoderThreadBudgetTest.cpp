// DecoderThreadBudget: the decoder threads all players share, alone and behind VpxDecoders.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "DecoderThreadBudget.h"
#include "FrameQueue.h"
#include "NOXMemory.h"
#include "TestSupport.h"
#include "VpxDecoder.h"
#include "VpxDecoderTestSupport.h"

namespace {

uint32_t FiveCores() { return 5; }
uint32_t SixteenCores() { return 16; }
uint32_t OneCore() { return 1; }

// A rule that wants `wanted` threads and takes no more than are free, noting what was free.
struct Asking {
    uint32_t wanted;
    uint32_t* freeSeen;
    uint32_t operator()(uint32_t freeThreads) const {
        *freeSeen = freeThreads;
        return std::min(wanted, freeThreads);
    }
};

// The process's budget counting a core count of the check's, restored afterwards.
class SharedBudgetCounting {
public:
    explicit SharedBudgetCounting(DecoderThreadBudget::CoreCount cores)
        : m_saved(DecoderThreadBudget::Shared().CountCoresWith(cores)) {}
    ~SharedBudgetCounting() { DecoderThreadBudget::Shared().CountCoresWith(m_saved); }
    SharedBudgetCounting(const SharedBudgetCounting&) = delete;
    SharedBudgetCounting& operator=(const SharedBudgetCounting&) = delete;

private:
    DecoderThreadBudget::CoreCount m_saved;
};

// A decoder of pictures of one size with an input of its own, torn down as the controller does.
class SizedDecoder {
public:
    SizedDecoder(uint32_t codec, uint32_t width, uint32_t height) {
        m_metadata.codec = codec;
        m_metadata.width = width;
        m_metadata.height = height;
        m_decoder = NOX_NEW(VpxDecoder, "DecoderThreadBudgetTest/VpxDecoder", &m_metadata, &m_input);
    }
    ~SizedDecoder() {
        m_decoder->GetFrameQueue()->Finish();
        m_input.Finish();
        NoxDeleteTracked(m_decoder);
    }
    SizedDecoder(const SizedDecoder&) = delete;
    SizedDecoder& operator=(const SizedDecoder&) = delete;

    uint32_t Threads() const { return m_decoder->GetThreadCount(); }
    // Decodes the blocks to the end of the input, giving every picture back at once.
    size_t DecodeAll(const std::vector<IEncodedFrame*>& blocks) {
        for (IEncodedFrame* block : blocks) m_input.Push(block);
        m_input.Finish();
        size_t pictures = 0;
        while (FramePtr<VideoFrame> picture = m_decoder->GetFrameQueue()->Pop()) ++pictures;
        return pictures;
    }

private:
    VideoMetadata m_metadata;
    FrameQueue<IEncodedFrame> m_input{CountLimit{CountLimit::kUnlimited}};
    VpxDecoder* m_decoder = nullptr;
};

}  // namespace

// Five cores leave four threads to the decoders (one core, one): each share takes what the ones
// before it left, at least one, and what goes back is free again.
TEST(DecoderThreadBudget, EachShareTakesWhatIsFreeAndAtLeastOne) {
    struct Step {
        uint32_t wanted, freeSeen, threads, held;
    };
    DecoderThreadBudget budget(&FiveCores);
    std::vector<DecoderThreadBudget::Share> shares;
    const Step steps[] = {{3, 4, 3, 3}, {3, 1, 1, 4}, {3, 0, 1, 5}};
    for (const Step& step : steps) {
        uint32_t freeSeen = 99;
        shares.push_back(budget.Take(Asking{step.wanted, &freeSeen}));
        EXPECT_EQ(freeSeen, step.freeSeen) << "share " << shares.size();
        EXPECT_EQ(shares.back().Threads(), step.threads) << "share " << shares.size();
        EXPECT_EQ(budget.Held(), step.held) << "share " << shares.size();
    }
    shares.front() = DecoderThreadBudget::Share();
    EXPECT_EQ(budget.Held(), 2u);
    uint32_t freeSeen = 99;
    DecoderThreadBudget::Share moved = budget.Take(Asking{8, &freeSeen});
    EXPECT_EQ(moved.Threads(), 2u);
    {
        DecoderThreadBudget::Share target(std::move(moved));
        EXPECT_EQ(moved.Threads(), 0u);
        EXPECT_EQ(budget.Held(), 4u);
    }
    EXPECT_EQ(budget.Held(), 2u) << "a moved share gives its threads back once";
    shares.clear();
    EXPECT_EQ(budget.Held(), 0u);

    DecoderThreadBudget oneCore(&OneCore);
    EXPECT_EQ(oneCore.Take(Asking{8, &freeSeen}).Threads(), 1u);
    EXPECT_EQ(freeSeen, 1u) << "the main thread cannot leave the decoders nothing";
}

// Shares taken and given back on many threads at once: one takes two threads only when two
// are free, so of six live shares at most two hold two (the budget's four) and the rest one
// each; a race between reading what is free and taking it would let a third take two.
TEST(DecoderThreadBudget, SharesTakenOnManyThreadsStayWithinTheBudget) {
    DecoderThreadBudget budget(&FiveCores);
    std::atomic<uint32_t> mostHeld{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                DecoderThreadBudget::Share share =
                    budget.Take([](uint32_t freeThreads) { return freeThreads >= 2 ? 2u : 0u; });
                uint32_t held = budget.Held();
                uint32_t most = mostHeld.load();
                while (held > most && !mostHeld.compare_exchange_weak(most, held)) {
                }
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_LE(mostHeld.load(), 8u);
    EXPECT_EQ(budget.Held(), 0u);
}

// The threads each VpxDecoder asked for, decoders made one after another as players start on
// five cores (four threads for the decoders): the first 2160p VP9 decoder (no rate stated: taken
// at 60 pictures a second, eight threads wanted) takes the four, the next ones one each; VP8 leaves two of what is free to the conversion threads and never takes
// more than is free. A decoder that goes gives its threads to the next one.
TEST(DecoderThreadBudget, DecodersOfSeveralPlayersShareTheCores) {
    TestSupport::MemoryBalance balance;
    SharedBudgetCounting cores(&FiveCores);
    const uint32_t held = DecoderThreadBudget::Shared().Held();
    {
        auto first = std::make_unique<SizedDecoder>(VideoCodecVP9, 3840, 2160);
        EXPECT_EQ(first->Threads(), 4u);
        SizedDecoder second(VideoCodecVP9, 3840, 2160);
        EXPECT_EQ(second.Threads(), 1u);
        SizedDecoder small(VideoCodecVP9, 320, 240);
        EXPECT_EQ(small.Threads(), 1u);
        SizedDecoder vp8(VideoCodecVP8, 3840, 2160);
        EXPECT_EQ(vp8.Threads(), 1u);
        EXPECT_EQ(DecoderThreadBudget::Shared().Held(), held + 7);
        first.reset();
        SizedDecoder afterFirst(VideoCodecVP9, 3840, 2160);
        EXPECT_EQ(afterFirst.Threads(), 1u) << "three held of four: one free";
    }
    EXPECT_EQ(DecoderThreadBudget::Shared().Held(), held);
    SizedDecoder vp8Alone(VideoCodecVP8, 3840, 2160);
    EXPECT_EQ(vp8Alone.Threads(), 2u) << "four free, two of them left to the conversion";
    SizedDecoder vp8Next(VideoCodecVP8, 3840, 2160);
    EXPECT_EQ(vp8Next.Threads(), 1u);
}

// An alpha stream, decoded beside the colour stream, takes a share of its own once the first
// picture brings one: by the same rule from what is free then (on sixteen cores fifteen
// threads, eight for a 2160p colour stream, seven left), at most the colour stream's, and VP8
// again leaving two to the conversion. It goes back with the decoder.
TEST(DecoderThreadBudget, AnAlphaStreamTakesItsOwnShareOfWhatIsFree) {
    TestSupport::MemoryBalance balance;
    SharedBudgetCounting cores(&SixteenCores);
    const uint32_t held = DecoderThreadBudget::Shared().Held();
    struct Case {
        uint32_t codec, colourThreads, alphaThreads;
    };
    const Case cases[] = {{VideoCodecVP9, 8, 7}, {VideoCodecVP8, 8, 5}};
    for (const Case& c : cases) {
        VpxTest::TestEncoder colour(c.codec, 24, 16);
        VpxTest::TestEncoder alpha(c.codec, 24, 16);
        std::vector<IEncodedFrame*> blocks;
        for (uint32_t i = 0; i < 2; ++i)
            blocks.push_back(VpxTest::Block(i * VpxTest::kFrameNs, colour.Encode(i, i == 0))
                                 ->WithAddition(alpha.Encode(i + 50, i == 0)));
        SizedDecoder decoder(c.codec, 3840, 2160);
        EXPECT_EQ(decoder.Threads(), c.colourThreads);
        EXPECT_EQ(DecoderThreadBudget::Shared().Held(), held + c.colourThreads);
        EXPECT_EQ(decoder.DecodeAll(blocks), 2u);
        EXPECT_EQ(DecoderThreadBudget::Shared().Held(), held + c.colourThreads + c.alphaThreads)
            << (c.codec == VideoCodecVP8 ? "VP8" : "VP9");
    }
    EXPECT_EQ(DecoderThreadBudget::Shared().Held(), held);
}
