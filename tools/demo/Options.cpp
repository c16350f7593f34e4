/*
 * Turns the command line into an Options value and rejects bad input before anything is loaded.
 * getopt_long walks argv against the short option string and the long table; each case parses and
 * range-checks its value into Options. A second pass (the tone check, then Validate) checks
 * combinations that only make sense once every option has been seen, because options may come in
 * any order. Every problem is printed to stderr as soon as it is found, and parsing stops there
 * with kError. --help prints the usage and the GPU machine list to stdout and returns kHelpShown.
 */
#include "Options.h"

#include <getopt.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Gpu.h"
#include "Text.h"

namespace demo {

namespace {

// Printed verbatim by --help, followed by the GPU machine list; its defaults and ranges must be
// kept in step with Options and with the checks in ParseOptions and Validate.
const char kUsage[] = R"(Usage: castvault-demo [options]

A host program for libcastvault.so. It loads the library with dlopen, feeds it
pictures and audio in real time, records, pauses, cuts a highlight (and extends
it) and a playback clip, then lists and verifies every file written.

Default run (about 15 s, files in ./out/):
   0 s  start the recording          out/recording.mp4
   4 s  pause                        (the stream clock stands still)
   6 s  resume
   7 s  highlight, -10000/+5000 ms   out/highlight.mp4
   9 s  extend the highlight         (its end moves to +5000 ms from then)
  13 s  playback of the last 4 s     out/playback.mp4
  15 s  stop the recording, wait for every file, stop the encoders

Clip offsets count from the newest encoded picture, on the stream clock
(which leaves out the pause). A clip begins at the first key frame of its
window (at most one "gopsize" after its start), or at the newest key frame
before the window when none falls inside it.

Output:
  -o, --out DIR              output folder, created if missing (default ./out)
  -d, --duration SEC         length of the run (default 15)
      --done-timeout SEC     how long to wait for the files after the stop
                             (default 20)

Video:
  -s, --size WxH             picture and encoder size (default 1280x720)
  -r, --fps N                pictures per second (default 30)
      --vbr BPS              video bit rate, k/M suffixes allowed (default 4M)
      --gop N                "gopsize": the longest key-frame interval in
                             pictures (default: fps)
  -p, --picture TYPE         how pictures are handed over: bgra (default),
                             i420, or texture (a Direct3D 11 BGRA texture on
                             the software D3D11 layer; only hardware encoders
                             take textures, the software encoder refuses them)
      --gpu NAME             the graphics machine the host runs on: its
                             simulated adapters, and the device the host
                             makes on its adapter and hands to the library
                             (names below; default none: no device)
      --i420-pad BYTES       with --picture i420: bytes of padding at the end
                             of every row of every plane (exercises strides)
      --bgra-file FILE       loop raw BGRA pictures of --size from FILE
                             instead of the test pattern
      --y4m FILE             loop a Y4M file (8-bit 4:2:0); its size and rate
                             are used unless --size / --fps are given
      --fast                 push pictures as fast as the encoder takes them
                             instead of at --fps in real time: a throughput
                             test. The library stamps pictures by its clock
                             and moves a picture that comes too early one
                             frame interval on, so the video runs ahead of
                             the clock: files grow longer than the run.

Audio:
      --audio-rate HZ        sample rate (default 44100)
      --channels N           channel count (default 2)
      --abr BPS              AAC bit rate (default 128k)
      --tone HZ              test tone frequency (default 440; a 1 kHz pip
                             marks every second of the picture clock)
      --wav FILE             loop a 16-bit PCM WAV file instead of the tone;
                             its rate and channel count are used
      --no-audio             no audio capture ("capture_audio": false; the
                             library writes a silent track)

Schedule (times in seconds from the start, offsets in milliseconds):
      --no-record            do not make the continuous recording
      --pause A,B            pause at A, resume at B (default 4,6); "none"
      --highlight T          highlight clip at T (default 7); "none"
      --highlight-offsets S,E,X
                             start, end and exit offsets (default -10000,5000,5000)
      --extend T             extend the highlight at T (default 9); "none"
      --playback T           playback clip at T (default 13); "none"
      --playback-offsets S,E start and end offsets (default -4000,0)

Library:
      --config-json JSON     pass this configuration text to StartEncodeCache
                             instead of the one built from the options; the
                             demo reads width, height, fps, spr, channels and
                             capture_audio from it to match its sources
      --cache-ms MS          replay cache length (default 60000)
      --min-free-gb N        free disk space a file needs to start
                             (SetDiskWarningSpace; default: the library's)
      --sei-text TEXT        user text signed into every key frame
      --sei-sec TEXT         second text of the first key frame's signature
      --library PATH         load this file instead of libcastvault.so from
                             the executable's directory (then by name)
      --verify PATH          castvault-verify to run on every file (default:
                             the one beside this executable)
      --no-verify            skip castvault-verify
  -v, --verbose              print every log line of the library verbatim
                             (errors, level 4, are always printed), and
                             FFmpeg's own messages (without it only its
                             warnings and errors)
  -h, --help                 this text

Exit status: 0 when every expected file was written and verified intact,
1 when something failed (the reason is printed), 2 for a bad option or an
unreadable input file.
)";

// Values start at 256 so they can never equal a character that getopt_long returns for a short
// option or for its ':' and '?' results.
enum LongOnly {
  kOptVbr = 256,
  kOptGop,
  kOptI420Pad,
  kOptBgraFile,
  kOptY4m,
  kOptFast,
  kOptAudioRate,
  kOptChannels,
  kOptAbr,
  kOptTone,
  kOptWav,
  kOptNoAudio,
  kOptNoRecord,
  kOptPause,
  kOptHighlight,
  kOptHighlightOffsets,
  kOptExtend,
  kOptPlayback,
  kOptPlaybackOffsets,
  kOptDoneTimeout,
  kOptConfigJson,
  kOptCacheMs,
  kOptMinFreeGb,
  kOptSeiText,
  kOptSeiSec,
  kOptLibrary,
  kOptVerify,
  kOptNoVerify,
  kOptGpu,
};

// getopt_long needs the all-zero entry at the end to stop its scan; OptionName also walks this
// table, and skips that entry by its null name.
const option kLongOptions[] = {
    {"out", required_argument, nullptr, 'o'},
    {"duration", required_argument, nullptr, 'd'},
    {"size", required_argument, nullptr, 's'},
    {"fps", required_argument, nullptr, 'r'},
    {"picture", required_argument, nullptr, 'p'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"vbr", required_argument, nullptr, kOptVbr},
    {"gop", required_argument, nullptr, kOptGop},
    {"i420-pad", required_argument, nullptr, kOptI420Pad},
    {"bgra-file", required_argument, nullptr, kOptBgraFile},
    {"y4m", required_argument, nullptr, kOptY4m},
    {"fast", no_argument, nullptr, kOptFast},
    {"audio-rate", required_argument, nullptr, kOptAudioRate},
    {"channels", required_argument, nullptr, kOptChannels},
    {"abr", required_argument, nullptr, kOptAbr},
    {"tone", required_argument, nullptr, kOptTone},
    {"wav", required_argument, nullptr, kOptWav},
    {"no-audio", no_argument, nullptr, kOptNoAudio},
    {"no-record", no_argument, nullptr, kOptNoRecord},
    {"pause", required_argument, nullptr, kOptPause},
    {"highlight", required_argument, nullptr, kOptHighlight},
    {"highlight-offsets", required_argument, nullptr, kOptHighlightOffsets},
    {"extend", required_argument, nullptr, kOptExtend},
    {"playback", required_argument, nullptr, kOptPlayback},
    {"playback-offsets", required_argument, nullptr, kOptPlaybackOffsets},
    {"done-timeout", required_argument, nullptr, kOptDoneTimeout},
    {"config-json", required_argument, nullptr, kOptConfigJson},
    {"cache-ms", required_argument, nullptr, kOptCacheMs},
    {"min-free-gb", required_argument, nullptr, kOptMinFreeGb},
    {"sei-text", required_argument, nullptr, kOptSeiText},
    {"sei-sec", required_argument, nullptr, kOptSeiSec},
    {"gpu", required_argument, nullptr, kOptGpu},
    {"library", required_argument, nullptr, kOptLibrary},
    {"verify", required_argument, nullptr, kOptVerify},
    {"no-verify", no_argument, nullptr, kOptNoVerify},
    {nullptr, 0, nullptr, 0},
};

// Upper bound of every time in seconds: one day.
constexpr double kMaxSeconds = 24 * 3600;
// Clip offsets may range from minus one hour to plus one hour, in milliseconds.
constexpr int kMaxOffsetMs = 3600 * 1000;

// Both "none" and "off" disable --pause, --highlight, --extend and --playback.
bool IsNone(const std::string& text) { return text == "none" || text == "off"; }

// Splits on every comma and keeps empty pieces: "4,6" gives {"4","6"}, "4," gives {"4",""}, and ""
// gives {""}. The result is never empty, so callers only need to check the count.
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos
                                                                  : comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

// Writes the parsed values through out[0..count-1] in order. A bad value at index i returns false
// after the earlier entries have already been stored.
bool ParseOffsets(const std::string& text, size_t count, int* out[]) {
  const std::vector<std::string> parts = SplitComma(text);
  if (parts.size() != count) return false;
  for (size_t i = 0; i < count; ++i) {
    int64_t value = 0;
    if (!ParseInt(parts[i], -kMaxOffsetMs, kMaxOffsetMs, &value)) return false;
    *out[i] = static_cast<int>(value);
  }
  return true;
}

// Splits at the first 'x' or 'X'; "1280x720" gives 1280 and 720. The outputs are written only when
// both sides parse within 16 to 8192.
bool ParseSize(const std::string& text, int* width, int* height) {
  const size_t x = text.find_first_of("xX");
  if (x == std::string::npos) return false;
  int64_t w = 0;
  int64_t h = 0;
  if (!ParseInt(text.substr(0, x), 16, 8192, &w) || !ParseInt(text.substr(x + 1), 16, 8192, &h)) {
    return false;
  }
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

// Only an exact match against the thirteen standard AAC sampling rates passes; 44000, for example,
// is refused.
bool IsAacRate(int64_t hz) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};
  for (int rate : kRates) {
    if (rate == hz) return true;
  }
  return false;
}

// "--name" of an option value returned by getopt_long.
std::string OptionName(int c) {
  // Short options have long entries too, so 'd' maps to "--duration". A value not in the table
  // yields the generic word "option".
  for (const option& entry : kLongOptions) {
    if (entry.name && entry.val == c) return std::string("--") + entry.name;
  }
  return "option";
}

void Error(const std::string& text) {
  std::fprintf(stderr, "castvault-demo: %s\n", text.c_str());
}

// Checks the combination of options; prints the first problem.
bool Validate(Options* o, bool extend_given) {
  // Half-open range: with the default duration of 15, t = 14.9 passes but t = 15 is refused, so
  // every event falls before the stop.
  const auto within_run = [o](double t) { return t >= 0 && t < o->duration_s; };
  // I420 planes are half the width and half the height for chroma, and texture pictures pass
  // through the same conversions, so an odd size such as 1281x720 is refused for both.
  if (o->picture != PictureType::kBgra && (o->width % 2 != 0 || o->height % 2 != 0)) {
    Error(Format("--size %dx%d: I420 and texture pictures need an even width and height",
                 o->width, o->height));
    return false;
  }
  // Padding only applies to I420 planes, so accepting it silently for BGRA or textures would make
  // the option meaningless.
  if (o->i420_pad_bytes > 0 && o->picture != PictureType::kI420) {
    Error("--i420-pad needs --picture i420");
    return false;
  }
  // Both ends must lie within the run and the pause must have a positive length; "4,4" and "6,4"
  // are refused.
  if (o->pause && !(o->pause_from_s < o->pause_to_s && within_run(o->pause_from_s) &&
                    within_run(o->pause_to_s))) {
    Error(Format("--pause %g,%g: need 0 <= A < B < the duration (%g s)", o->pause_from_s,
                 o->pause_to_s, o->duration_s));
    return false;
  }
  if (o->highlight && !within_run(o->highlight_at_s)) {
    Error(Format("--highlight %g: must lie within the run (0 to %g s)", o->highlight_at_s,
                 o->duration_s));
    return false;
  }
  // --highlight none combined with the default --extend quietly drops the extension. An --extend
  // the user typed is an error instead, because it could never run.
  if (o->extend && !o->highlight) {
    if (extend_given) {
      Error("--extend needs a highlight to extend (--highlight is none)");
      return false;
    }
    o->extend = false;  // the default extension goes with the default highlight
  }
  // The extension must come strictly after the highlight it extends: with the highlight at 7,
  // --extend 7 is refused and --extend 7.5 passes.
  if (o->extend && !(o->extend_at_s > o->highlight_at_s && within_run(o->extend_at_s))) {
    Error(Format("--extend %g: must come after the highlight (%g s) and within the run (%g s)",
                 o->extend_at_s, o->highlight_at_s, o->duration_s));
    return false;
  }
  if (o->playback && !within_run(o->playback_at_s)) {
    Error(Format("--playback %g: must lie within the run (0 to %g s)", o->playback_at_s,
                 o->duration_s));
    return false;
  }
  return true;
}

}  // namespace

// Short lowercase name of each picture type, matching the --picture values.
const char* PictureTypeName(PictureType type) {
  switch (type) {
    case PictureType::kBgra:
      return "bgra";
    case PictureType::kI420:
      return "i420";
    case PictureType::kTexture:
      return "texture";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// tone_given and extend_given record what was typed, for checks that can only run after the loop.
ParseOutcome ParseOptions(int argc, char** argv, Options* o) {
  bool tone_given = false;
  bool extend_given = false;
  // Restarting at argv[1] lets the parser run again on a fresh argv in the same process.
  optind = 1;
  // Turns off getopt's own messages so each error is printed once, in this program's format.
  opterr = 0;  // our own messages
  while (true) {
    // The leading ':' makes getopt_long return ':' instead of '?' for an option given without its
    // argument, so the two cases get different messages.
    const int c = getopt_long(argc, argv, ":o:d:s:r:p:vh", kLongOptions, nullptr);
    if (c == -1) break;
    // optarg is null for flag options, so arg is empty there.
    const std::string arg = optarg ? optarg : "";
    // Prints "--name value: reason", naming the long form even when the short form was typed, and
    // yields kError so each case can return it directly.
    const auto bad = [&](const std::string& what) {
      Error(Format("%s %s: %s", OptionName(c).c_str(), arg.c_str(), what.c_str()));
      return ParseOutcome::kError;
    };
    int64_t n = 0;
    double d = 0;
    switch (c) {
      case 'o':
        if (arg.empty()) return bad("empty folder name");
        o->out_dir = arg;
        break;
      case 'd':
        // The value is written straight into Options; the parse returns at once on failure, so a
        // later value is never acted on.
        if (!ParseDouble(arg, 0.5, kMaxSeconds, &o->duration_s)) {
          return bad("expected seconds between 0.5 and 86400");
        }
        break;
      case 's':
        if (!ParseSize(arg, &o->width, &o->height)) {
          return bad("expected WIDTHxHEIGHT, each 16 to 8192");
        }
        // Recorded so that a Y4M source supplies its own size only when --size was not typed.
        o->size_given = true;
        break;
      case 'r':
        if (!ParseInt(arg, 1, 240, &n)) return bad("expected 1 to 240 pictures per second");
        o->fps = static_cast<int>(n);
        o->fps_given = true;
        break;
      case 'p':
        if (arg == "bgra") {
          o->picture = PictureType::kBgra;
        } else if (arg == "i420") {
          o->picture = PictureType::kI420;
        } else if (arg == "texture") {
          o->picture = PictureType::kTexture;
        } else {
          return bad("expected bgra, i420 or texture");
        }
        break;
      case 'v':
        o->verbose = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        std::fputs(GpuMachinesHelp().c_str(), stdout);
        return ParseOutcome::kHelpShown;
      case kOptGpu:
        // The name is checked against the known machines here; the machine itself is looked up
        // again later from o->gpu.
        if (!FindGpuMachine(arg)) return bad("expected one of " + GpuMachineNames());
        o->gpu = arg;
        break;
      case kOptVbr:
        // ParseBitrate takes the k/M suffixes; the range is checked on the result, so "4M" becomes
        // 4000000 and passes, while "5" fails as below 10000.
        if (!ParseBitrate(arg, &o->video_bitrate_bps) || o->video_bitrate_bps < 10000 ||
            o->video_bitrate_bps > 200000000) {
          return bad("expected a bit rate between 10k and 200M");
        }
        break;
      case kOptGop:
        if (!ParseInt(arg, 1, 100000, &n)) return bad("expected 1 to 100000 pictures");
        o->gop_frames = static_cast<int>(n);
        break;
      case kOptI420Pad:
        if (!ParseInt(arg, 0, 4096, &n)) return bad("expected 0 to 4096 bytes");
        o->i420_pad_bytes = static_cast<int>(n);
        break;
      case kOptBgraFile:
        if (arg.empty()) return bad("empty file name");
        o->video = VideoSourceKind::kRawBgra;
        o->video_path = arg;
        break;
      case kOptY4m:
        if (arg.empty()) return bad("empty file name");
        o->video = VideoSourceKind::kY4m;
        o->video_path = arg;
        break;
      case kOptFast:
        o->fast = true;
        break;
      case kOptAudioRate:
        // The broad range check comes first, then the exact AAC table, so 44100 passes and 44101
        // fails.
        if (!ParseInt(arg, 1, 1000000, &n) || !IsAacRate(n)) {
          return bad("expected an AAC sample rate (8000 ... 96000, e.g. 44100 or 48000)");
        }
        o->sample_rate_hz = static_cast<int>(n);
        o->sample_rate_given = true;
        break;
      case kOptChannels:
        if (!ParseInt(arg, 1, 8, &n)) return bad("expected 1 to 8 channels");
        o->channels = static_cast<int>(n);
        o->channels_given = true;
        break;
      case kOptAbr:
        if (!ParseBitrate(arg, &o->audio_bitrate_bps) || o->audio_bitrate_bps < 8000 ||
            o->audio_bitrate_bps > 1536000) {
          return bad("expected a bit rate between 8k and 1536k");
        }
        break;
      case kOptTone:
        if (!ParseDouble(arg, 20, 20000, &o->tone_hz)) return bad("expected 20 to 20000 Hz");
        // Only remembered here: --wav or --no-audio may come later on the line, so the conflict is
        // checked after the loop.
        tone_given = true;
        break;
      case kOptWav:
        if (arg.empty()) return bad("empty file name");
        o->audio = AudioSourceKind::kWav;
        o->wav_path = arg;
        break;
      case kOptNoAudio:
        o->audio = AudioSourceKind::kNone;
        break;
      case kOptNoRecord:
        o->record = false;
        break;
      case kOptPause: {
        // "none" only clears the flag, keeping the earlier times; a later --pause A,B turns it
        // back on.
        if (IsNone(arg)) {
          o->pause = false;
          break;
        }
        const std::vector<std::string> parts = SplitComma(arg);
        // Only the format is checked here; order and placement within the run are checked in
        // Validate, once the duration is final.
        if (parts.size() != 2 || !ParseDouble(parts[0], 0, kMaxSeconds, &o->pause_from_s) ||
            !ParseDouble(parts[1], 0, kMaxSeconds, &o->pause_to_s)) {
          return bad("expected A,B in seconds, or none");
        }
        o->pause = true;
        break;
      }
      case kOptHighlight:
        if (IsNone(arg)) {
          o->highlight = false;
        } else if (ParseDouble(arg, 0, kMaxSeconds, &d)) {
          o->highlight = true;
          o->highlight_at_s = d;
        } else {
          return bad("expected seconds, or none");
        }
        break;
      case kOptHighlightOffsets: {
        // The pointer order matches the START,END,EXIT order of the argument.
        int* out[] = {&o->highlight_start_ms, &o->highlight_end_ms, &o->highlight_exit_ms};
        if (!ParseOffsets(arg, 3, out)) return bad("expected START,END,EXIT in milliseconds");
        break;
      }
      case kOptExtend:
        // extend_given tells Validate that the user asked for this extension. "none" clears it
        // again, so "--extend 9 --extend none" acts like the default being dropped.
        extend_given = true;
        if (IsNone(arg)) {
          o->extend = false;
          extend_given = false;
        } else if (ParseDouble(arg, 0, kMaxSeconds, &d)) {
          o->extend = true;
          o->extend_at_s = d;
        } else {
          return bad("expected seconds, or none");
        }
        break;
      case kOptPlayback:
        if (IsNone(arg)) {
          o->playback = false;
        } else if (ParseDouble(arg, 0, kMaxSeconds, &d)) {
          o->playback = true;
          o->playback_at_s = d;
        } else {
          return bad("expected seconds, or none");
        }
        break;
      case kOptPlaybackOffsets: {
        int* out[] = {&o->playback_start_ms, &o->playback_end_ms};
        if (!ParseOffsets(arg, 2, out)) return bad("expected START,END in milliseconds");
        break;
      }
      case kOptDoneTimeout:
        if (!ParseDouble(arg, 0, 3600, &o->done_timeout_s)) return bad("expected 0 to 3600 s");
        break;
      case kOptConfigJson:
        // Taken verbatim with no checks; the library receives it instead of the configuration
        // built from the options.
        o->config_json = arg;
        o->config_json_given = true;
        break;
      case kOptCacheMs:
        if (!ParseInt(arg, 1000, 3600 * 1000, &n)) return bad("expected 1000 to 3600000 ms");
        o->cache_ms = static_cast<int>(n);
        break;
      case kOptMinFreeGb:
        // 1 << 20 is 1048576 GiB; the default of -1 cannot be typed, because the lower bound is 0.
        if (!ParseInt(arg, 0, 1 << 20, &n)) return bad("expected a number of GiB");
        o->min_free_gb = static_cast<int>(n);
        break;
      case kOptSeiText:
        o->sei_user_text = arg;
        break;
      case kOptSeiSec:
        o->sei_sec_text = arg;
        break;
      case kOptLibrary:
        if (arg.empty()) return bad("empty path");
        o->library_path = arg;
        break;
      case kOptVerify:
        if (arg.empty()) return bad("empty path");
        // Naming a verifier also re-enables verification, so "--no-verify --verify X" verifies
        // while "--verify X --no-verify" does not.
        o->verify = true;
        o->verify_path = arg;
        break;
      case kOptNoVerify:
        o->verify = false;
        break;
      // getopt_long has already moved optind past the option that has no argument, so argv[optind
      // - 1] is that option as typed.
      case ':':
        Error(Format("%s needs an argument (see --help)", argv[optind - 1]));
        return ParseOutcome::kError;
      case '?':
      default:
        // An unknown short option leaves its character in optopt. An unknown long option leaves
        // optopt at 0, and a value given to a long flag such as "--fast=1" sets optopt to its
        // value of 256 or more. Both of those go to the else branch and print the argument as
        // typed.
        if (optopt != 0 && optopt < 256) {
          Error(Format("unknown option -%c (see --help)", optopt));
        } else {
          Error(Format("unknown option %s (see --help)", argv[optind - 1]));
        }
        return ParseOutcome::kError;
    }
  }
  // getopt_long moves non-option words to the end of argv, so any word left after the options is
  // an unexpected positional argument wherever it was typed.
  if (optind < argc) {
    Error(Format("unexpected argument \"%s\" (see --help)", argv[optind]));
    return ParseOutcome::kError;
  }
  // --tone only shapes the generated tone, so it conflicts with either other audio source.
  if (tone_given && o->audio != AudioSourceKind::kTone) {
    Error("--tone cannot be combined with --wav or --no-audio");
    return ParseOutcome::kError;
  }
  return Validate(o, extend_given) ? ParseOutcome::kRun : ParseOutcome::kError;
}

}  // namespace demo
