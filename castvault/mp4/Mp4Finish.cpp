#include "castvault/mp4/Mp4Finish.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "castvault/mp4/FfmpegPtr.h"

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

std::string SystemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Copies every packet of `source` into a new faststart file `target`.
bool Remux(const std::string& source, const std::string& target, const AVOutputFormat* format,
           std::string* error) {
  AVFormatContext* raw_input = nullptr;
  int result = avformat_open_input(&raw_input, source.c_str(), nullptr, nullptr);
  if (result < 0) {
    *error = FfmpegError("cannot read the fragmented file", result);
    return false;
  }
  InputPtr input(raw_input);

  AVFormatContext* raw_output = nullptr;
  result = avformat_alloc_output_context2(&raw_output, format, nullptr, target.c_str());
  if (result < 0 || !raw_output) {
    *error = FfmpegError("cannot create the output context", result);
    return false;
  }
  OutputContextPtr output(raw_output);
  // The streams as the writer declared them: same order, parameters and time
  // bases; nothing of the demuxer's own metadata.
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* in = input->streams[i];
    AVStream* out = avformat_new_stream(output.get(), nullptr);
    if (!out) {
      *error = "cannot create a stream";
      return false;
    }
    result = avcodec_parameters_copy(out->codecpar, in->codecpar);
    if (result < 0) {
      *error = FfmpegError("cannot copy the stream parameters", result);
      return false;
    }
    out->codecpar->codec_tag = 0;
    out->time_base = in->time_base;
  }
  if (!(output->oformat->flags & AVFMT_NOFILE)) {
    result = avio_open(&output->pb, target.c_str(), AVIO_FLAG_WRITE);
    if (result < 0) {
      *error = FfmpegError("cannot create the finished file", result);
      return false;
    }
  }
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "faststart", 0);
  result = avformat_write_header(output.get(), &options);
  av_dict_free(&options);
  if (result < 0) {
    *error = FfmpegError("cannot write the header", result);
    return false;
  }

  PacketPtr packet = MakePacket();
  if (!packet) {
    *error = "out of memory";
    return false;
  }
  while ((result = av_read_frame(input.get(), packet.get())) >= 0) {
    // Same stream index and time base on both sides: the packet goes on as
    // it was read.
    packet->pos = -1;
    result = av_interleaved_write_frame(output.get(), packet.get());
    if (result < 0) {
      *error = FfmpegError("cannot write a packet", result);
      return false;
    }
  }
  if (result != AVERROR_EOF) {
    *error = FfmpegError("cannot read a packet", result);
    return false;
  }
  result = av_write_trailer(output.get());  // the faststart rewrite
  if (result < 0 || (output->pb && output->pb->error < 0)) {
    *error = FfmpegError("cannot write the trailer", result < 0 ? result : output->pb->error);
    return false;
  }
  result = avio_closep(&output->pb);
  if (result < 0) {
    *error = FfmpegError("cannot close the finished file", result);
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

bool FinishFragmentedFile(const std::string& path, const AVOutputFormat* format, std::string* error) {
  const std::string target = FinishingPath(path);
  if (!Remux(path, target, format, error) || !SyncFile(target, error)) {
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
