#include "mp4/SeiUserData.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "mp4/FfmpegPtr.h"

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/opt.h>
}

namespace castvault {

const char kSeiUuidOption[] = "297e9927-d5e8-1b6e-5194-84778bbfa3a2+";
const uint8_t kSeiUuid[16] = {0x29, 0x7e, 0x99, 0x27, 0xd5, 0xe8, 0x1b, 0x6e,
                              0x51, 0x94, 0x84, 0x77, 0x8b, 0xbf, 0xa3, 0xa2};

std::string Md5Hex(const std::string& bytes) {
  uint8_t digest[16];
  av_md5_sum(digest, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex(32, '0');
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return hex;
}

std::string KeyFrameSnippet(const uint8_t* data, size_t size) {
  constexpr size_t kSkip = 4;
  if (!data || size <= kSkip) return std::string();
  const size_t length = std::min(kSnippetBytes, size - kSkip);
  return std::string(reinterpret_cast<const char*>(data + kSkip), length);
}

std::string FirstKeyFrameText(const std::string& user_text, const std::string& sec_text,
                              const std::string& snippet) {
  const std::string signed_text = user_text + "&sec=" + sec_text;
  return signed_text + "&sign=" + Md5Hex(signed_text + snippet);
}

std::string LaterKeyFrameText(const std::string& user_text, const std::string& previous_snippet) {
  return user_text + "&sign=" + Md5Hex(user_text + previous_snippet);
}

SeiUserData::SeiUserData(std::string user_text, std::string sec_text)
    : m_uuid(kSeiUuidOption), m_userText(std::move(user_text)), m_secText(std::move(sec_text)) {}

void SeiUserData::Push(const AVPacket* key_frame) {
  if (!key_frame) return;
  m_snippets.push_back(
      KeyFrameSnippet(key_frame->data, key_frame->size > 0 ? static_cast<size_t>(key_frame->size) : 0));
}

int SeiUserData::Apply(const AVPacket* in, AVPacket* out, const AVCodecParameters* par,
                       const std::vector<uint8_t>* after_sei) {
  if (m_snippets.empty()) return -1;
  // On failure the snippet of this key frame leaves the queue again.
  auto fail = [this](int code) {
    m_snippets.pop_back();
    return code;
  };
  if (!m_filter) return fail(-1);

  std::vector<NalUnit> units;
  if (!in || !out || in->size <= 0 ||
      !SplitLengthPrefixed(in->data, static_cast<size_t>(in->size), &units)) {
    return fail(AVERROR_INVALIDDATA);
  }

  const std::string& snippet = m_snippets.front();
  const std::string text = m_started ? LaterKeyFrameText(m_userText, snippet)
                                     : FirstKeyFrameText(m_userText, m_secText, snippet);
  std::vector<uint8_t> sei;
  int result = BuildSeiUnit(m_uuid + text, units, par, &sei);
  if (result < 0) return fail(result);

  // The key frame's own units, the SEI unit before the first slice.
  std::vector<uint8_t> signed_frame;
  signed_frame.reserve(static_cast<size_t>(in->size) + sei.size() + 8 +
                       (after_sei ? after_sei->size() : 0));
  auto add_sei = [&] {
    AppendLengthPrefixed(NalUnit{sei.data(), sei.size()}, &signed_frame);
    if (after_sei && !after_sei->empty()) {
      AppendLengthPrefixed(NalUnit{after_sei->data(), after_sei->size()}, &signed_frame);
    }
  };
  bool inserted = false;
  for (const NalUnit& unit : units) {
    if (!inserted && unit.IsVcl()) {
      add_sei();
      inserted = true;
    }
    AppendLengthPrefixed(unit, &signed_frame);
  }
  if (!inserted) add_sei();

  av_packet_unref(out);
  result = av_new_packet(out, static_cast<int>(signed_frame.size()));
  if (result < 0) return fail(result);
  std::memcpy(out->data, signed_frame.data(), signed_frame.size());
  result = av_packet_copy_props(out, in);
  if (result < 0) {
    av_packet_unref(out);
    return fail(result);
  }

  // Signed: the chain moves on.
  if (m_snippets.size() >= 2) m_snippets.pop_front();
  m_started = true;
  return 0;
}

int SeiUserData::BuildSeiUnit(const std::string& option, const std::vector<NalUnit>& units,
                              const AVCodecParameters* par, std::vector<uint8_t>* sei) const {
  AVBSFContext* raw = nullptr;
  int result = av_bsf_alloc(m_filter, &raw);
  BsfPtr context(raw);
  if (result < 0) return result;
  result = av_opt_set(context.get(), "sei_user_data", option.c_str(), AV_OPT_SEARCH_CHILDREN);
  if (result < 0) return result;

  // The filter reads Annex B: parameter sets from the stream's decoder
  // configuration, the key frame's units behind 4-byte start codes.
  AVCodecParameters* par_in = context->par_in;
  par_in->codec_type = AVMEDIA_TYPE_VIDEO;
  par_in->codec_id = AV_CODEC_ID_H264;
  if (par) {
    par_in->width = par->width;
    par_in->height = par->height;
    const std::vector<uint8_t> headers = DecoderConfigToAnnexB(
        par->extradata, par->extradata_size > 0 ? static_cast<size_t>(par->extradata_size) : 0);
    if (!headers.empty()) {
      par_in->extradata =
          static_cast<uint8_t*>(av_mallocz(headers.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!par_in->extradata) return AVERROR(ENOMEM);
      std::memcpy(par_in->extradata, headers.data(), headers.size());
      par_in->extradata_size = static_cast<int>(headers.size());
    }
  }
  result = av_bsf_init(context.get());
  if (result < 0) return result;

  // The SEI unit the filter makes depends on the option alone, so it is
  // given the key frame's parameter sets and delimiters but not its slices:
  // rewriting a slice (escaping every byte again) would cost more than the
  // rest of writing the key frame. Without any such unit, a delimiter of
  // our own stands for the access unit.
  std::vector<uint8_t> annexb;
  for (const NalUnit& unit : units) {
    if (unit.Type() != kNalSei && !unit.IsVcl()) AppendAnnexB(unit, &annexb);
  }
  if (units.empty()) return AVERROR_INVALIDDATA;
  if (annexb.empty()) {
    static const uint8_t kDelimiter[2] = {0x09, 0xF0};  // any kind of picture
    AppendAnnexB(NalUnit{kDelimiter, sizeof(kDelimiter)}, &annexb);
  }
  PacketPtr packet = MakePacket();
  if (!packet) return AVERROR(ENOMEM);
  result = av_new_packet(packet.get(), static_cast<int>(annexb.size()));
  if (result < 0) return result;
  std::memcpy(packet->data, annexb.data(), annexb.size());
  packet->flags |= AV_PKT_FLAG_KEY;

  result = av_bsf_send_packet(context.get(), packet.get());
  if (result < 0) return result;
  result = av_bsf_receive_packet(context.get(), packet.get());
  if (result < 0) return result;

  // The filter's output is Annex B; the SEI unit it added is the only one.
  const std::vector<NalUnit> filtered =
      SplitAnnexB(packet->data, packet->size > 0 ? static_cast<size_t>(packet->size) : 0);
  const NalUnit* found = nullptr;
  for (const NalUnit& unit : filtered) {
    if (unit.Type() != kNalSei) continue;
    if (found) return AVERROR_BUG;
    found = &unit;
  }
  if (!found) return AVERROR_BUG;
  sei->assign(found->data, found->data + found->size);
  return 0;
}

}  // namespace castvault
