// libAudioNimbus: the AAC encoder library that EncodeCommon::AudioEncoder
// loads at run time. Three C entry points, nothing else is exported.
//
// Call contract:
//  - createEncoder(codec_type, &frame_size, channels, sample_rate, bitrate)
//    returns an encoder handle, or null when the parameters are refused. Codec
//    types 6 and 0 both select AAC-LC; any other type is refused. channels is
//    1..8, sample_rate one of the AAC rates (96000, 88200, 64000, 48000, 44100,
//    32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350), bitrate in bits per
//    second: 0 lets the encoder choose, a negative value or more than an AAC
//    frame can carry (6144 bits per channel per frame, i.e.
//    6 * sample_rate * channels bits per second) is refused. On success
//    *frame_size receives the samples per channel of one frame (1024).
//  - encodeFrame(handle, pcm, out, &out_size) takes exactly one frame of
//    interleaved signed 16-bit PCM (frame_bytes = 2 * frame_size * channels)
//    and writes at most one raw AAC-LC frame (no ADTS header) to out, which
//    must hold frame_bytes bytes. *out_size is the byte count written, 0 when
//    nothing came out: the first call of a new encoder gives 0 (encoder
//    start-up delay), and so would a packet larger than frame_bytes, which is
//    dropped rather than written past the buffer (an AAC frame is at most 768
//    bytes per channel, frame_bytes is 2048 per channel, so this does not
//    happen in practice).
//  - destroyEncoder(handle) drains and releases the encoder; null is ignored.
//
// Console: the library prints nothing of its own accord. The AAC encoder's
// messages go to FFmpeg's log a level lower than they would (its statistics
// at debug, its warnings at verbose), so a host at FFmpeg's default level
// sees only its errors.
//
// A handle is used by one thread at a time; different handles are
// independent. Nothing is thrown out of the entry points.
#pragma once

#include <cstdint>

#define AUDIONIMBUS_API extern "C" __attribute__((visibility("default")))

AUDIONIMBUS_API void* createEncoder(int codec_type, int* frame_size_out, int channels,
                                    int sample_rate, int bitrate);
AUDIONIMBUS_API void encodeFrame(void* handle, const uint8_t* pcm, uint8_t* out, int* out_size);
AUDIONIMBUS_API void destroyEncoder(void* handle);
