// What the video decoder tests share: pictures encoded here with libvpx's encoder, an
// in-memory encoded block (laced pictures, alpha additions, seek markers, blocks before a seek
// target), an independent plain libvpx decode to compare with, a tap that copies every decoded
// picture, and a rig that plays the parser's and the controller's part around one decoder (the
// VP8/VP9 one, or for AV1 the dav1d one).
#pragma once

#include <gtest/gtest.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FrameQueue.h"
#include "IEncodedFrame.h"
#include "Metadata.h"
#include "NOXMemory.h"
#include "TestBlock.h"
#include "TestMd5.h"
#include "Dav1dDecoder.h"
#include "TestSupport.h"
#include "VireTime.h"
#include "VpxDecoder.h"

namespace VpxTest {

using TestSupport::TestBlock;

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kFrameNs = 40000000;   // 25 pictures per second
constexpr uint32_t kHangGuardMs = 60000;  // guards against a hang only; waits end in milliseconds

// Ends the process with a message when a scope that should return promptly makes no progress
// for kHangGuardMs: the scope calls Progress whenever it gets somewhere (a slow build that plays
// a long file is not a hang).
class HangGuard {
public:
    explicit HangGuard(const char* what) : m_what(what), m_watcher([this] { Watch(); }) {}
    ~HangGuard() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_one();
        m_watcher.join();
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

    void Progress() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_progress;
        }
        m_changed.notify_one();
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_done) {
            const uint64_t seen = m_progress;
            if (!m_changed.wait_for(lock, std::chrono::milliseconds(kHangGuardMs),
                                    [&] { return m_done || m_progress != seen; })) {
                std::fprintf(stderr, "hang: %s made no progress\n", m_what);
                std::abort();
            }
        }
    }

    const char* m_what;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    uint64_t m_progress = 0;
    std::thread m_watcher;
};

using TestSupport::WaitUntil;

// Holds the decode thread inside a block until the test opens it, and tells when it got there.
class Gate {
public:
    std::function<void()> Hook() {
        return [this] {
            m_reached.set_value();
            m_opened.wait();
        };
    }
    bool WaitReached() {
        return m_reached.get_future().wait_for(std::chrono::milliseconds(kHangGuardMs)) == std::future_status::ready;
    }
    void Open() { m_open.set_value(); }

private:
    std::promise<void> m_reached;
    std::promise<void> m_open;
    std::shared_future<void> m_opened = m_open.get_future().share();
};

inline TestBlock* Block(uint64_t timestamp, std::vector<Bytes> frames) {
    return NOX_NEW(TestBlock, "VpxTest/TestBlock", timestamp, std::move(frames), false);
}
inline TestBlock* Block(uint64_t timestamp, Bytes frame) {
    return Block(timestamp, std::vector<Bytes>{std::move(frame)});
}
inline TestBlock* SeekMarker(uint64_t timestamp) {
    return NOX_NEW(TestBlock, "VpxTest/TestBlock", timestamp, std::vector<Bytes>{}, true);
}

inline vpx_codec_iface_t* EncoderInterface(uint32_t codec) {
    return codec == VideoCodecVP8 ? vpx_codec_vp8_cx() : vpx_codec_vp9_cx();
}
inline vpx_codec_iface_t* DecoderInterface(uint32_t codec) {
    return codec == VideoCodecVP8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
}

// A libvpx encoder of synthetic pictures: every call returns the one packet of one picture.
// Picture `seed` has a pattern of its own, so that pictures differ from each other.
class TestEncoder {
public:
    struct Format {
        vpx_img_fmt_t image = VPX_IMG_FMT_I420;
        unsigned profile = 0;
        unsigned bitDepth = 8;
    };

    TestEncoder(uint32_t codec, uint32_t width, uint32_t height) : TestEncoder(codec, width, height, Format{}) {}
    TestEncoder(uint32_t codec, uint32_t width, uint32_t height, Format format)
        : m_width(width), m_height(height), m_format(format) {
        vpx_codec_iface_t* iface = EncoderInterface(codec);
        vpx_codec_enc_cfg_t config;
        vpx_codec_enc_config_default(iface, &config, 0);
        config.g_w = width;
        config.g_h = height;
        config.g_threads = 1;
        config.g_lag_in_frames = 0;        // one packet per picture, at once
        config.kf_mode = VPX_KF_DISABLED;  // key frames only where asked for
        config.g_profile = format.profile;
        config.g_bit_depth = static_cast<vpx_bit_depth_t>(format.bitDepth);
        config.g_input_bit_depth = format.bitDepth;
        vpx_codec_flags_t flags = format.bitDepth > 8 ? VPX_CODEC_USE_HIGHBITDEPTH : 0;
        m_ready = vpx_codec_enc_init(&m_encoder, iface, &config, flags) == VPX_CODEC_OK;
        EXPECT_TRUE(m_ready) << "encoder refused " << width << "x" << height;
        if (m_ready) vpx_codec_control(&m_encoder, VP8E_SET_CPUUSED, 8);
    }
    ~TestEncoder() {
        if (m_ready) vpx_codec_destroy(&m_encoder);
    }
    TestEncoder(const TestEncoder&) = delete;
    TestEncoder& operator=(const TestEncoder&) = delete;

    static bool HighBitDepthAvailable() {
        return (vpx_codec_get_caps(vpx_codec_vp9_cx()) & VPX_CODEC_CAP_HIGHBITDEPTH) != 0;
    }

    Bytes Encode(uint32_t seed, bool key) {
        Bytes packet;
        if (!m_ready) return packet;
        vpx_image_t image;
        vpx_img_alloc(&image, m_format.image, m_width, m_height, 16);
        if (m_format.bitDepth > 8) image.bit_depth = m_format.bitDepth;
        Fill(image, seed);
        vpx_codec_encode(&m_encoder, &image, m_pts++, 1, key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
        vpx_img_free(&image);
        vpx_codec_iter_t iterator = nullptr;
        while (const vpx_codec_cx_pkt_t* out = vpx_codec_get_cx_data(&m_encoder, &iterator))
            if (out->kind == VPX_CODEC_CX_FRAME_PKT) {
                const auto* bytes = static_cast<const uint8_t*>(out->data.frame.buf);
                packet.insert(packet.end(), bytes, bytes + out->data.frame.sz);
            }
        EXPECT_FALSE(packet.empty()) << "no packet for picture " << seed;
        return packet;
    }

    // Pictures seed, seed + 1, ...: a key frame first, then inter frames.
    std::vector<Bytes> EncodeRun(uint32_t count, uint32_t seed = 0) {
        std::vector<Bytes> packets;
        for (uint32_t i = 0; i < count; ++i) packets.push_back(Encode(seed + i, i == 0));
        return packets;
    }

private:
    void Fill(vpx_image_t& image, uint32_t seed) const {
        const bool wide = (image.fmt & VPX_IMG_FMT_HIGHBITDEPTH) != 0;
        for (int plane = 0; plane < 3; ++plane) {
            uint32_t columns = plane == 0 ? m_width : (m_width + image.x_chroma_shift) >> image.x_chroma_shift;
            uint32_t rows = plane == 0 ? m_height : (m_height + image.y_chroma_shift) >> image.y_chroma_shift;
            for (uint32_t y = 0; y < rows; ++y)
                for (uint32_t x = 0; x < columns; ++x) {
                    uint32_t value = plane == 0 ? (x * 7 + y * 3 + seed * 11) & 255
                                                : (128 + ((x + y * 2 + seed * (plane + 2)) % 64)) & 255;
                    uint8_t* row = image.planes[plane] + static_cast<size_t>(image.stride[plane]) * y;
                    if (wide)
                        reinterpret_cast<uint16_t*>(row)[x] = static_cast<uint16_t>(value << (m_format.bitDepth - 8));
                    else
                        row[x] = static_cast<uint8_t>(value);
                }
        }
    }

    uint32_t m_width;
    uint32_t m_height;
    Format m_format;
    vpx_codec_ctx_t m_encoder{};
    bool m_ready = false;
    vpx_codec_pts_t m_pts = 0;
};

// One picture as tests compare it: its geometry and the MD5 digest of each packed plane, so that
// a test of a whole file keeps a few bytes per picture instead of the picture.
struct Planes {
    uint32_t width = 0;
    uint32_t height = 0;
    YuvLayout layout;
    uint64_t timestamp = 0;
    std::string y, u, v, a;
    bool hasAlpha = false;

    bool SameImage(const Planes& other) const {
        return width == other.width && height == other.height && layout == other.layout && y == other.y &&
               u == other.u && v == other.v;
    }
};

// The digest of a plane's visible samples, row by row.
inline std::string PlaneDigest(const uint8_t* source, size_t stride, uint32_t columns, uint32_t rows) {
    TestSupport::Md5 md5;
    for (uint32_t row = 0; row < rows; ++row) md5.Update(source + stride * row, columns);
    return md5.HexDigest();
}

// Y, U and V of a picture, every stored sample: chroma ((width + shift) >> shift) columns of
// ((height + shift) >> shift) rows.
inline void DigestPlanes(Planes& planes, const uint8_t* const plane[3], const size_t stride[3]) {
    const uint32_t bytes = planes.layout.SampleBytes();
    const uint32_t columns = ChromaExtent(planes.width, planes.layout.chromaShiftX) * bytes;
    const uint32_t rows = ChromaExtent(planes.height, planes.layout.chromaShiftY);
    // Row by row, whatever the strides of the decoder's planes.
    planes.y = PlaneDigest(plane[0], stride[0], planes.width * bytes, planes.height);
    planes.u = PlaneDigest(plane[1], stride[1], columns, rows);
    planes.v = PlaneDigest(plane[2], stride[2], columns, rows);
}

inline Planes CopyOf(const YuvFrame& frame) {
    Planes planes;
    planes.width = frame.width;
    planes.height = frame.height;
    planes.layout = frame.layout;
    planes.timestamp = frame.timestamp;
    const uint8_t* const plane[3] = {frame.y, frame.u, frame.v};
    const size_t stride[3] = {frame.yStride, frame.uvStride, frame.uvStride};
    DigestPlanes(planes, plane, stride);
    planes.hasAlpha = frame.a != nullptr;
    if (planes.hasAlpha) planes.a = PlaneDigest(frame.a, frame.aStride, frame.width, frame.height);
    return planes;
}

// A plain libvpx decode of packets, one after another: the independent reference.
class ReferenceDecoder {
public:
    explicit ReferenceDecoder(vpx_codec_iface_t* iface) { vpx_codec_dec_init(&m_decoder, iface, nullptr, 0); }
    ~ReferenceDecoder() { vpx_codec_destroy(&m_decoder); }
    ReferenceDecoder(const ReferenceDecoder&) = delete;
    ReferenceDecoder& operator=(const ReferenceDecoder&) = delete;

    // The shown picture of one packet, or false.
    bool Decode(const Bytes& packet, Planes& planes) {
        if (vpx_codec_decode(&m_decoder, packet.data(), static_cast<unsigned>(packet.size()), nullptr, 0) !=
            VPX_CODEC_OK)
            return false;
        vpx_codec_iter_t iterator = nullptr;
        const vpx_image_t* image = vpx_codec_get_frame(&m_decoder, &iterator);
        if (image == nullptr) return false;
        planes.width = image->d_w;
        planes.height = image->d_h;
        planes.layout = YuvLayout{image->x_chroma_shift, image->y_chroma_shift, image->bit_depth};
        const uint8_t* const plane[3] = {image->planes[0], image->planes[1], image->planes[2]};
        const size_t stride[3] = {static_cast<size_t>(image->stride[0]), static_cast<size_t>(image->stride[1]),
                                  static_cast<size_t>(image->stride[2])};
        DigestPlanes(planes, plane, stride);
        return true;
    }

private:
    vpx_codec_ctx_t m_decoder{};
};

// Records (as digests) every picture that reaches the conversion stage.
class PlaneTap : public VpxDecoder::PictureTap {
public:
    void OnPicture(const YuvFrame& picture) override {
        Planes copy = CopyOf(picture);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pictures.push_back(std::move(copy));
    }
    std::vector<Planes> Pictures() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pictures;
    }

private:
    std::mutex m_mutex;
    std::vector<Planes> m_pictures;
};

// What the consumer saw of one output picture.
struct Shown {
    uint64_t timestamp;
    uint32_t width;
    uint32_t height;
};

// The decoder of that codec (AV1: dav1d's, else libvpx's), as the factory would make it.
inline VideoDecoderBase* MakeDecoder(const VideoMetadata* metadata, FrameQueue<IEncodedFrame>* input,
                                     VideoDecoderBase::PictureTap* tap = nullptr,
                                     uint32_t threads = VideoDecoderBase::kThreadsFromPictureSize) {
    if (metadata->codec == VideoCodecAV1)
        return NOX_NEW(Dav1dDecoder, "VpxTest/Dav1dDecoder", metadata, input, tap, threads);
    return NOX_NEW(VpxDecoder, "VpxTest/VpxDecoder", metadata, input, tap, threads);
}

// The parser's video packet queue and the controller's side of one decoder.
class DecoderRig {
public:
    explicit DecoderRig(uint32_t codec, VpxDecoder::PictureTap* tap = nullptr,
                        uint32_t threads = VpxDecoder::kThreadsFromPictureSize)
        : DecoderRig(MetadataOf(codec, TrackColour{}), tap, threads) {}
    // A track whose Colour element says `colour`.
    DecoderRig(uint32_t codec, const TrackColour& colour, VpxDecoder::PictureTap* tap)
        : DecoderRig(MetadataOf(codec, colour), tap, VpxDecoder::kThreadsFromPictureSize) {}
    // The controller's teardown: output finished, parser stopped, then the decoder deleted.
    ~DecoderRig() { Destroy(); }
    DecoderRig(const DecoderRig&) = delete;
    DecoderRig& operator=(const DecoderRig&) = delete;

    VideoDecoderBase& decoder() { return *m_decoder; }
    FrameQueue<VideoFrame>& output() { return *m_decoder->GetFrameQueue(); }
    FrameQueue<YuvFrame>& pictures() { return *m_decoder->GetYuvQueue(); }

    void Push(IEncodedFrame* block) { input.Push(block); }
    void PushRun(const std::vector<Bytes>& packets, uint64_t firstTime = 0) {
        for (size_t i = 0; i < packets.size(); ++i) Push(Block(firstTime + i * kFrameNs, packets[i]));
    }
    void FinishInput() { input.Finish(); }

    // Pops until the output is finished and drained, giving every picture back at once;
    // `bgraDigests`, when given, receives the MD5 of each picture's BGRA pixels.
    std::vector<Shown> TakeAll(std::vector<std::string>* bgraDigests = nullptr) {
        HangGuard guard("draining the output queue");
        std::vector<Shown> shown;
        while (FramePtr<VideoFrame> frame = output().Pop()) {
            shown.push_back({frame->timestamp, frame->width, frame->height});
            if (bgraDigests != nullptr)
                bgraDigests->push_back(TestSupport::Md5::Of(frame->pixels, static_cast<size_t>(frame->PixelBytes())));
            guard.Progress();
        }
        return shown;
    }

    // Waits for `count` pictures, giving each back at once.
    std::vector<Shown> Take(size_t count) {
        HangGuard guard("waiting for pictures");
        std::vector<Shown> shown;
        while (shown.size() < count) {
            FramePtr<VideoFrame> frame = output().Pop();
            if (!frame) break;
            shown.push_back({frame->timestamp, frame->width, frame->height});
            guard.Progress();
        }
        return shown;
    }

    void Destroy() {
        if (m_decoder == nullptr) return;
        HangGuard guard("decoder teardown");
        output().Finish();
        input.Finish();
        NoxDeleteTracked(m_decoder);
        m_decoder = nullptr;
    }

    FrameQueue<IEncodedFrame> input{CountLimit{CountLimit::kUnlimited}};
    VideoMetadata metadata;

private:
    static VideoMetadata MetadataOf(uint32_t codec, const TrackColour& colour) {
        VideoMetadata described;
        described.codec = codec;
        described.colour = colour;
        return described;
    }
    DecoderRig(const VideoMetadata& described, VpxDecoder::PictureTap* tap, uint32_t threads) : metadata(described) {
        m_decoder = MakeDecoder(&metadata, &input, tap, threads);
    }

    VideoDecoderBase* m_decoder = nullptr;
};

// A parameter's description as a test name: letters and digits, the rest underscores.
inline std::string TestName(std::string text) {
    for (char& c : text)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return text;
}

inline const char* CodecName(uint32_t codec) {
    return codec == VideoCodecVP8 ? "VP8" : codec == VideoCodecVP9 ? "VP9" : "AV1";
}

inline std::vector<uint64_t> Timestamps(const std::vector<Shown>& shown) {
    std::vector<uint64_t> times;
    for (const Shown& picture : shown) times.push_back(picture.timestamp);
    return times;
}

}  // namespace VpxTest
