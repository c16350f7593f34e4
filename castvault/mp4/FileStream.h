// libavformat's byte streams over the file layer (platform::File), so that
// the writer's plain files and clips are written, and read back by the
// "faststart" move, through the one file layer like everything else.
//
// MakeFileStream gives an AVIOContext that writes (and reads, seeks) `file`
// at its own position; UseFileLayer makes a format context open the streams
// it needs by name (the "faststart" move reopens its file by its URL to read
// it back) through the file layer too, read-only.
//
// Threads: a stream is used by the thread that uses its format context (the
// muxing thread).
#pragma once

#include <memory>

#include "mp4/FfmpegPtr.h"
#include "platform/FileLayer.h"

namespace castvault {

struct FileStreamDeleter {
  void operator()(AVIOContext* context) const;  // frees the stream, never the file
};
using FileStreamPtr = std::unique_ptr<AVIOContext, FileStreamDeleter>;

// A byte stream over `file`, which outlives it; null when out of memory.
FileStreamPtr MakeFileStream(platform::File* file, bool writable);

// Sets `context`'s io_open and io_close2: streams it opens by name are files
// of the file layer, opened read-only (a writable stream by name is refused).
void UseFileLayer(AVFormatContext* context);

}  // namespace castvault
