/*
 * Adapts platform::File to libavformat's callback-driven byte streams. Each AVIOContext carries a
 * StreamState as its opaque pointer, and ReadPacket, WritePacket and Seek move that state's own
 * position and size. MakeStream joins a state to a 256 KiB buffer, and FileStreamDeleter flushes a
 * writable stream before freeing state, buffer and context together. OpenByName and CloseByName
 * let a format context open further streams by name, read-only, through the same path.
 */
#include "mp4/FileStream.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

extern "C" {
#include <libavutil/error.h>
}

namespace castvault {

namespace {

constexpr int kStreamBufferBytes = 256 << 10;

// The state behind one stream: the file and the stream's position.
struct StreamState {
  platform::File* file = nullptr;
  // When set, file points at it and the state owns the file; otherwise the caller's file must
  // outlive the stream.
  std::unique_ptr<platform::File> owned;  // a stream opened by name
  int64_t pos = 0;
  int64_t size = 0;  // the file's size as this stream knows it
};

int ReadPacket(void* opaque, uint8_t* data, int size) {
  auto* state = static_cast<StreamState*>(opaque);
  if (size <= 0) return 0;
  // Reads stop at size, not at the file's end: e.g. pos 90 and size 100 read at most 10 bytes,
  // then AVERROR_EOF.
  const int64_t left = state->size - state->pos;
  if (left <= 0) return AVERROR_EOF;
  const size_t take = static_cast<size_t>(std::min<int64_t>(left, size));
  if (!state->file->ReadAt(data, take, static_cast<uint64_t>(state->pos))) {
    return errno != 0 ? AVERROR(errno) : AVERROR_EOF;
  }
  state->pos += static_cast<int64_t>(take);
  return static_cast<int>(take);
}

int WritePacket(void* opaque, uint8_t* data, int size) {
  auto* state = static_cast<StreamState*>(opaque);
  if (size <= 0) return 0;
  if (!state->file->WriteAt(data, static_cast<size_t>(size), static_cast<uint64_t>(state->pos))) {
    return AVERROR(errno != 0 ? errno : EIO);
  }
  state->pos += size;
  // Writing past the end grows size, so AVSEEK_SIZE and SEEK_END see bytes this stream wrote.
  state->size = std::max(state->size, state->pos);
  return size;
}

int64_t Seek(void* opaque, int64_t offset, int whence) {
  auto* state = static_cast<StreamState*>(opaque);
  // AVSEEK_FORCE is only a hint and is masked off; AVSEEK_SIZE reports the size without moving.
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return state->size;
    case SEEK_SET:
      break;
    case SEEK_CUR:
      offset += state->pos;
      break;
    case SEEK_END:
      offset += state->size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  state->pos = offset;
  return offset;
}

FileStreamPtr MakeStream(std::unique_ptr<StreamState> state, bool writable) {
  auto* buffer = static_cast<uint8_t*>(av_malloc(kStreamBufferBytes));
  if (!buffer) return nullptr;
  AVIOContext* avio = avio_alloc_context(buffer, kStreamBufferBytes, writable ? 1 : 0, state.get(), &ReadPacket,
                                         writable ? &WritePacket : nullptr, &Seek);
  if (!avio) {
    av_free(buffer);
    return nullptr;
  }
  state.release();  // now the stream's (FileStreamDeleter)
  return FileStreamPtr(avio);
}

int OpenByName(AVFormatContext*, AVIOContext** pb, const char* url, int flags, AVDictionary**) {
  *pb = nullptr;
  // Only reading by name is served; writers get their stream from MakeFileStream.
  if (flags & AVIO_FLAG_WRITE) return AVERROR(EPERM);
  auto state = std::make_unique<StreamState>();
  state->owned = platform::Files().Open(url, platform::OpenMode::kReadOnly);
  if (!state->owned) return AVERROR(errno != 0 ? errno : EIO);
  state->size = state->owned->Size();
  if (state->size < 0) return AVERROR(errno != 0 ? errno : EIO);
  state->file = state->owned.get();
  FileStreamPtr stream = MakeStream(std::move(state), /*writable=*/false);
  if (!stream) return AVERROR(ENOMEM);
  *pb = stream.release();
  return 0;
}

int CloseByName(AVFormatContext*, AVIOContext* pb) {
  FileStreamPtr stream(pb);
  return 0;
}

}  // namespace

void FileStreamDeleter::operator()(AVIOContext* context) const {
  if (!context) return;
  // Flushing comes first because it calls WritePacket, which needs the state that is freed just
  // after.
  if (context->write_flag) avio_flush(context);
  std::unique_ptr<StreamState> state(static_cast<StreamState*>(context->opaque));
  av_freep(&context->buffer);
  avio_context_free(&context);
}

FileStreamPtr MakeFileStream(platform::File* file, bool writable) {
  auto state = std::make_unique<StreamState>();
  state->file = file;
  // A negative Size() is taken as an empty file.
  state->size = std::max<int64_t>(file->Size(), 0);
  return MakeStream(std::move(state), writable);
}

void UseFileLayer(AVFormatContext* context) {
  context->io_open = &OpenByName;
  context->io_close2 = &CloseByName;
}

}  // namespace castvault
