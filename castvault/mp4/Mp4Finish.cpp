#include "mp4/Mp4Finish.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "mp4/FfmpegPtr.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace castvault {

namespace {

struct InputCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

std::string FfmpegError(const char* what, int code) {
  char text[256] = {0};
  av_strerror(code, text, sizeof(text));
  return std::string(what) + ": " + text;
}

// The writer's name of `input` (its encoder tag) on `output`: writing the
// header sets libavformat's own, the index written later takes this one.
void CarryWriterName(const AVFormatContext* /*input*/, AVFormatContext* output) {
  av_dict_set(&output->metadata, "encoder", "castvault " CASTVAULT_VERSION, 0);
}

std::string SystemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The streams of `input` as the writer declared them on a new output context
// of `format`: same order, parameters and time bases, each track's language;
// nothing else of the demuxer's own metadata. The file's writer name is set
// once the header is written (FinishMetadata).
bool CopyStreams(const AVFormatContext* input, AVFormatContext* output, std::string* error) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* in = input->streams[i];
    AVStream* out = avformat_new_stream(output, nullptr);
    if (!out) {
      *error = "cannot create a stream";
      return false;
    }
    const int result = avcodec_parameters_copy(out->codecpar, in->codecpar);
    if (result < 0) {
      *error = FfmpegError("cannot copy the stream parameters", result);
      return false;
    }
    out->codecpar->codec_tag = 0;
    // The demuxer does not say how long an AAC frame is; the muxer wants it.
    if (out->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && out->codecpar->frame_size <= 0) {
      out->codecpar->frame_size = 1024;
    }
    if (const AVDictionaryEntry* language = av_dict_get(in->metadata, "language", nullptr, 0)) {
      av_dict_set(&out->metadata, "language", language->value, 0);
    }
    out->time_base = in->time_base;
  }
  return true;
}

InputPtr OpenInput(const std::string& source, std::string* error) {
  AVFormatContext* raw_input = nullptr;
  const int result = avformat_open_input(&raw_input, source.c_str(), nullptr, nullptr);
  if (result < 0) {
    *error = FfmpegError("cannot read the fragmented file", result);
    return nullptr;
  }
  return InputPtr(raw_input);
}

// Every packet of `input`, unchanged (same stream index and time base on both
// sides), through the interleaver of `output`; the queue is flushed at the end.
bool CopyPackets(AVFormatContext* input, AVFormatContext* output, std::string* error) {
  PacketPtr packet = MakePacket();
  if (!packet) {
    *error = "out of memory";
    return false;
  }
  // Sync samples as the file's own sample flags say (the demuxer's index);
  // the key flag of a read packet is the H.264 parser's, which also marks
  // the I pictures that are no key frames.
  std::vector<std::vector<int64_t>> sync_positions(input->nb_streams);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    for (int k = 0; k < avformat_index_get_entries_count(input->streams[i]); ++k) {
      const AVIndexEntry* entry = avformat_index_get_entry(input->streams[i], k);
      if (entry && (entry->flags & AVINDEX_KEYFRAME)) sync_positions[i].push_back(entry->pos);
    }
    std::sort(sync_positions[i].begin(), sync_positions[i].end());
  }
  int result = 0;
  while ((result = av_read_frame(input, packet.get())) >= 0) {
    const auto& sync = sync_positions[static_cast<size_t>(packet->stream_index)];
    if (!sync.empty() && packet->pos >= 0) {
      packet->flags &= ~AV_PKT_FLAG_KEY;
      if (std::binary_search(sync.begin(), sync.end(), packet->pos)) packet->flags |= AV_PKT_FLAG_KEY;
    }
    packet->pos = -1;
    result = av_interleaved_write_frame(output, packet.get());
    if (result < 0) {
      *error = FfmpegError("cannot write a packet", result);
      return false;
    }
  }
  if (result != AVERROR_EOF) {
    *error = FfmpegError("cannot read a packet", result);
    return false;
  }
  result = av_interleaved_write_frame(output, nullptr);
  if (result < 0) {
    *error = FfmpegError("cannot write a packet", result);
    return false;
  }
  return true;
}

// A byte stream over a file descriptor. Writes go straight to the file (in
// the AVIO buffer's blocks); every kKickBytes written the kernel is asked to
// start writing them to the disk (sync_file_range), so that the final fsync
// finds most of the file already on its way. A null sink (fd < 0) only keeps
// the position and the size: the dry run that measures the index.
class FileSink {
 public:
  static constexpr int64_t kKickBytes = int64_t{8} << 20;

  explicit FileSink(int fd) : m_fd(fd) {}
  int64_t size() const { return m_size; }

  static int Write(void* opaque, uint8_t* data, int size) {
    return static_cast<FileSink*>(opaque)->DoWrite(data, size);
  }
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    return static_cast<FileSink*>(opaque)->DoSeek(offset, whence);
  }

 private:
  int DoWrite(const uint8_t* data, int size) {
    if (m_fd >= 0) {
      int done = 0;
      while (done < size) {
        const ssize_t n = ::pwrite(m_fd, data + done, static_cast<size_t>(size - done), m_pos + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? AVERROR(errno) : AVERROR(EIO);
        done += static_cast<int>(n);
      }
    }
    m_pos += size;
    m_size = std::max(m_size, m_pos);
    if (m_fd >= 0 && m_size - m_kicked >= kKickBytes) {
      // Only a hint: a failure here shows up in the fsync.
      ::sync_file_range(m_fd, m_kicked, m_size - m_kicked, SYNC_FILE_RANGE_WRITE);
      m_kicked = m_size;
    }
    return size;
  }
  int64_t DoSeek(int64_t offset, int whence) {
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE:
        return m_size;
      case SEEK_SET:
        break;
      case SEEK_CUR:
        offset += m_pos;
        break;
      case SEEK_END:
        offset += m_size;
        break;
      default:
        return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    m_pos = offset;
    return m_pos;
  }

  int m_fd;
  int64_t m_pos = 0;
  int64_t m_size = 0;
  int64_t m_kicked = 0;
};

struct AvioDeleter {
  void operator()(AVIOContext* context) const {
    if (!context) return;
    av_freep(&context->buffer);
    avio_context_free(&context);
  }
};
using AvioPtr = std::unique_ptr<AVIOContext, AvioDeleter>;

AvioPtr MakeAvio(FileSink* sink) {
  constexpr int kBufferSize = 1 << 20;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
  if (!buffer) return nullptr;
  AVIOContext* context =
      avio_alloc_context(buffer, kBufferSize, /*write_flag=*/1, sink, nullptr, &FileSink::Write, &FileSink::Seek);
  if (!context) {
    av_free(buffer);
    return nullptr;
  }
  // Large writes (the samples) go to the sink without a copy into the buffer.
  context->direct = 1;
  return AvioPtr(context);
}

// One remux of `source` into `sink` with the mov muxer `format` and `options`.
// The output context does not own the byte stream.
// `trailer_code` receives the trailer's error code when that is what failed.
bool RemuxInto(const std::string& source, const std::string& target, FileSink* sink,
               const AVOutputFormat* format, AVDictionary** options, int* trailer_code, std::string* error) {
  InputPtr input = OpenInput(source, error);
  if (!input) return false;
  AvioPtr avio = MakeAvio(sink);
  AVFormatContext* raw_output = nullptr;
  // The name: "faststart" reopens the file by it to move the samples.
  const int allocated = avformat_alloc_output_context2(&raw_output, format, nullptr, target.c_str());
  if (allocated < 0 || !raw_output || !avio) {
    avformat_free_context(raw_output);
    *error = "cannot create the output context";
    return false;
  }
  // The byte stream is ours (avio), so the context is freed without the
  // OutputContextDeleter, which would close it.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> output(raw_output, avformat_free_context);
  output->pb = avio.get();
  output->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (!CopyStreams(input.get(), output.get(), error)) return false;
  int result = avformat_write_header(output.get(), options);
  CarryWriterName(input.get(), output.get());
  if (result < 0) {
    *error = FfmpegError("cannot write the header", result);
    return false;
  }
  if (!CopyPackets(input.get(), output.get(), error)) return false;
  result = av_write_trailer(output.get());
  if (result >= 0) avio_flush(avio.get());
  if (result < 0 || avio->error < 0) {
    *trailer_code = result < 0 ? result : avio->error;
    *error = FfmpegError("cannot write the trailer", *trailer_code);
    return false;
  }
  return true;
}

// The size of the index (moov) the mov muxer writes for the packets of
// `source`: a dry run into a null byte stream, the index being the last box
// it writes. 0 when it cannot be measured.
int64_t MeasureIndex(const std::string& source, const AVOutputFormat* format, std::string* error) {
  InputPtr input = OpenInput(source, error);
  if (!input) return 0;
  FileSink sink(-1);
  AvioPtr avio = MakeAvio(&sink);
  AVFormatContext* raw_output = nullptr;
  const int allocated = avformat_alloc_output_context2(&raw_output, format, nullptr, nullptr);
  if (allocated < 0 || !raw_output || !avio) {
    avformat_free_context(raw_output);
    *error = "cannot create the output context";
    return 0;
  }
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> output(raw_output, avformat_free_context);
  output->pb = avio.get();
  output->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (!CopyStreams(input.get(), output.get(), error)) return 0;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "use_metadata_tags", 0);
  int result = avformat_write_header(output.get(), &options);
  av_dict_free(&options);
  CarryWriterName(input.get(), output.get());
  if (result < 0) {
    *error = FfmpegError("cannot write the header", result);
    return 0;
  }
  if (!CopyPackets(input.get(), output.get(), error)) return 0;
  // Everything but the index is written now; the trailer only patches the
  // mdat size and appends the index.
  const int64_t data_end = avio_tell(avio.get());
  result = av_write_trailer(output.get());
  if (result >= 0) avio_flush(avio.get());
  if (result < 0 || avio->error < 0) {
    *error = FfmpegError("cannot write the trailer", result < 0 ? result : avio->error);
    return 0;
  }
  return sink.size() - data_end;
}

// Writes the finished file `target` (created; the caller removes it on
// failure) from `source` in one pass: `reserve` bytes at the front for the
// index ("moov_size"), the samples once behind them, the index written into
// its place at the end and the rest of the reservation closed with a `free`
// box (which needs at least 8 bytes).
// `reserve_too_small` is set when the index came out larger than `reserve`.
bool WriteSinglePass(const std::string& source, const std::string& target, const AVOutputFormat* format,
                     int64_t reserve, bool* reserve_too_small, std::string* error) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    *error = SystemError("cannot create the finished file");
    return false;
  }
  FileSink sink(fd.get());
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "moov_size", reserve, 0);
  av_dict_set(&options, "movflags", "use_metadata_tags", 0);
  int trailer_code = 0;
  const bool written = RemuxInto(source, target, &sink, format, &options, &trailer_code, error);
  av_dict_free(&options);
  if (!written) {
    // The muxer refuses a reservation that is too small with EINVAL.
    *reserve_too_small = trailer_code == AVERROR(EINVAL);
    return false;
  }
  if (::fsync(fd.get()) != 0) {
    *error = SystemError("cannot sync the file");
    return false;
  }
  if (::close(fd.Release()) != 0) {
    *error = SystemError("cannot close the finished file");
    return false;
  }
  return true;
}

// The two-pass way, kept for the index that outgrows its measured size: the
// mov muxer's own "faststart" (the samples are written, then the whole file
// is rewritten behind the index).
bool WriteFaststart(const std::string& source, const std::string& target, const AVOutputFormat* format,
                    std::string* error) {
  UniqueFd fd(::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    *error = SystemError("cannot create the finished file");
    return false;
  }
  FileSink sink(fd.get());
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "faststart+use_metadata_tags", 0);
  int trailer_code = 0;
  const bool written = RemuxInto(source, target, &sink, format, &options, &trailer_code, error);
  av_dict_free(&options);
  if (!written) return false;
  if (::fsync(fd.get()) != 0) {
    *error = SystemError("cannot sync the file");
    return false;
  }
  return true;
}

}  // namespace

void UniqueFd::Reset() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

std::string FinishingPath(const std::string& path) { return path + ".finishing"; }

bool SyncFile(const std::string& path, std::string* error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    *error = SystemError("cannot open the file to sync it");
    return false;
  }
  if (::fsync(fd.get()) != 0) {
    *error = SystemError("cannot sync the file");
    return false;
  }
  return true;
}

bool SyncParentDirectory(const std::string& path, std::string* error) {
  const size_t slash = path.find_last_of('/');
  const std::string directory =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    *error = SystemError("cannot open the directory to sync it");
    return false;
  }
  if (::fsync(fd.get()) != 0) {
    *error = SystemError("cannot sync the directory");
    return false;
  }
  return true;
}

bool FinishFragmentedFile(const std::string& path, const AVOutputFormat* format, std::string* error,
                          FinishStats* stats, const FinishOptions& options) {
  const std::string target = FinishingPath(path);
  FinishStats local;
  FinishStats* out = stats ? stats : &local;
  *out = FinishStats{};
  bool written = false;
  bool reserve_too_small = !options.single_pass;
  if (options.single_pass) {
    out->index_bytes = MeasureIndex(path, format, error);
    if (out->index_bytes <= 0) return false;
    const int64_t reserve = options.index_reserve > 0 ? options.index_reserve : out->index_bytes + 8;
    written = WriteSinglePass(path, target, format, reserve, &reserve_too_small, error);
  }
  if (!written && reserve_too_small) {
    out->two_pass = true;
    error->clear();
    written = WriteFaststart(path, target, format, error);
  }
  if (!written) {
    ::unlink(target.c_str());
    return false;
  }
  if (::rename(target.c_str(), path.c_str()) != 0) {
    *error = SystemError("cannot replace the fragmented file");
    ::unlink(target.c_str());
    return false;
  }
  // The finished file is in place; a failed directory sync only leaves the
  // rename less durable, so it is reported but not taken back.
  std::string sync_error;
  if (!SyncParentDirectory(path, &sync_error)) *error = sync_error;
  return true;
}

}  // namespace castvault
