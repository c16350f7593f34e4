// Faults a host meets, each with what it is told and later work still
// succeeding: outputs that cannot be written, too little free space, bad
// configuration text, bad pictures, pictures outside the encode cache and a
// missing AAC library.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <thread>

#include "common/Host.h"
#include "common/Probe.h"
#include "e2e/E2eSupport.h"
#include "platform/Platform.h"

using namespace std::chrono_literals;
using e2e::Wide;
using testutil::Host;
using testutil::TempDir;

namespace {

// Starts the encode cache at 320x240 with a silent track and waits until
// pictures are encoded.
void StartEncoding(Host& host) {
  // A warning threshold of 1 lets files through on test volumes with little free space; the
  // free-space test shows that without this call a configured threshold can refuse every file.
  host.manager.SetDiskWarningSpace(1);
  // The device, context and audio callback are all null, so the host feeds pictures only as raw
  // buffers through StartPictures.
  host.manager.StartEncodeCache(nullptr, nullptr, testutil::SmallConfig(), nullptr);
  host.StartPictures(320, 240, 30);
  // A fatal assertion in a void helper only returns from the helper, so callers keep running after
  // a failed wait.
  ASSERT_TRUE(host.WaitForEncodedPictures(5, 5s)) << "no picture was encoded";
}

// Counts the entries that equal `path` once widened, for example to prove that no done notice
// arrived for a bad output.
int Count(const std::vector<std::wstring>& paths, const std::string& path) {
  return static_cast<int>(std::count(paths.begin(), paths.end(), Wide(path)));
}

// Counts the error reports whose path equals `path`, whatever their code; each entry in
// host.errors() pairs a wide path with a code.
int ErrorsFor(const Host& host, const std::string& path) {
  int count = 0;
  for (const auto& error : host.errors()) count += error.first == Wide(path) ? 1 : 0;
  return count;
}

// A recording and a playback clip into `dir` finish and play.
void ExpectRecordingAndClipWork(Host& host, const std::string& dir) {
  const std::string record = dir + "/good.mp4";
  const std::string clip = dir + "/good-clip.mp4";
  // 0 means the recording was accepted; refusals return -1, as the free-space and AAC tests show.
  ASSERT_EQ(host.manager.StartRecord(Wide(record)), 0);
  // The 600 ms of recording leave the cache holding pictures at least 400 ms old, so the clip
  // window from 400 ms back to 300 ms back has content.
  std::this_thread::sleep_for(600ms);
  host.manager.StartPlayback(Wide(clip), /*start_offset=*/-400, /*end_offset=*/-300);
  host.manager.StopRecord();
  // The files are decoded only after their done notices, because until then they may still be
  // written.
  ASSERT_TRUE(host.WaitForFileDone(Wide(record), 10s));
  ASSERT_TRUE(host.WaitForFileDone(Wide(clip), 10s));
  for (const std::string& file : {record, clip}) {
    std::string errors;
    EXPECT_TRUE(testutil::DecodesCleanly(file, &errors)) << file << ": " << errors;
    EXPECT_EQ(testutil::VerifyVerdict(file), "intact") << file;
  }
  // Only errors for the two new files count here, so errors left over from earlier bad outputs do
  // not fail this check.
  EXPECT_EQ(ErrorsFor(host, record) + ErrorsFor(host, clip), 0);
}

// --- Outputs that cannot be written --------------------------------------------

// Where a row's recording and clip go.
struct BadOutput {
  std::string record;
  std::string clip;
  std::string skip;         // why the row cannot run here; empty: it can
  bool privileged = false;  // the paths are writable to this process (root)
};

// True when this process can create files in `dir` whatever its mode says.
bool WritableDespiteMode(const std::string& dir) {
  // The probe is created and removed at once, so a writable folder is left as empty as before.
  const std::string probe = dir + "/probe";
  const int fd = open(probe.c_str(), O_CREAT | O_WRONLY, 0600);
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

// `make` runs once per test run against a fresh TempDir; `name` becomes the test's suffix through
// the generator below.
struct OutputCase {
  const char* name;
  std::function<BadOutput(const TempDir&)> make;
};

const OutputCase kOutputCases[] = {
    {"MissingFolder",
     [](const TempDir& dir) {
       // The "missing" folder is never created, so the file cannot be opened.
       return BadOutput{dir.File("missing/record.mp4"), dir.File("missing/clip.mp4"), ""};
     }},
    {"PathUnderARegularFile",
     [](const TempDir& dir) {
       // The regular file makes every path beneath it invalid, since a file cannot hold entries.
       if (FILE* file = std::fopen(dir.File("file.mp4").c_str(), "w")) std::fclose(file);
       return BadOutput{dir.File("file.mp4/record.mp4"), dir.File("file.mp4/clip.mp4"), ""};
     }},
    {"ReadOnlyFolder",
     [](const TempDir& dir) {
       const std::string folder = dir.File("read-only");
       // Mode 0500 gives the owner read and search rights but no write right.
       mkdir(folder.c_str(), 0500);
       BadOutput out{folder + "/record.mp4", folder + "/clip.mp4", ""};
       // Root writes into it regardless: the row then runs again without
       // root's privileges (below).
       out.privileged = WritableDespiteMode(folder);
       return out;
     }},
    {"DevFull",
     [](const TempDir&) {
       // No file name extension: the writer cannot even choose a format.
       BadOutput out{"/dev/full", "/dev/full", ""};
       int64_t total = 0;
       int64_t free = 0;
       // 1LL << 30 is 1,073,741,824; the row is also skipped when the free-space query itself
       // fails.
       if (!platform::GetDiskFreeSpace("/dev/full", &total, &free) || free < (1LL << 30)) {
         out.skip = "the volume of /dev has less than 1 GiB free: the disk check would refuse";
       }
       return out;
     }},
    {"FullDevice",
     [](const TempDir& dir) {
       // MP4 names for /dev/full: the files open and every write fails.
       symlink("/dev/full", dir.File("record.mp4").c_str());
       // The return values of symlink are not checked; a failed link would leave these paths as
       // plain missing files.
       symlink("/dev/full", dir.File("clip.mp4").c_str());
       return BadOutput{dir.File("record.mp4"), dir.File("clip.mp4"), ""};
     }},
};

// gtest prints the parameter by its name here instead of dumping the struct's bytes.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class UnwritableOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(UnwritableOutput, ReportsMinus10WithoutHangAndLaterFilesWork) {
  // In the parent this is false; in a child started with mode "unprivileged" the process gives up
  // root before the row runs.
  const bool unprivileged_child = e2e::InChild() && e2e::ChildMode() == "unprivileged";
  if (unprivileged_child) {
    std::string reason;
    if (!e2e::DropPrivileges(&reason)) {
      e2e::ReportChildSkip(reason);
      GTEST_SKIP() << reason;
    }
  }
  const auto started = std::chrono::steady_clock::now();
  TempDir dir;
  // The parent and the child each build their own TempDir and their own row.
  const BadOutput bad = GetParam().make(dir);
  std::string skip = bad.skip;
  if (bad.privileged) {
    // A privileged parent only starts the child and judges the child's verdict, so the row's real
    // check runs without root.
    if (!e2e::InChild()) {
      e2e::ChildSetup setup;
      setup.mode = "unprivileged";
      e2e::JudgeChild(e2e::RunCurrentTestInChild(setup));
      return;
    }
    // Reaching this line means the child still wrote into the folder after dropping its
    // privileges.
    skip = "the folder's mode does not stop writes even as uid 65534";
  }
  if (!skip.empty()) {
    // A child reports its skip so that the parent's judgement reflects it.
    if (e2e::InChild()) e2e::ReportChildSkip(skip);
    GTEST_SKIP() << skip;
  }

  {
    // The host lives in an inner scope, so its teardown counts toward the 30 s bound below.
    Host host;
    StartEncoding(host);
    ASSERT_EQ(host.manager.StartRecord(Wide(bad.record)), 0);
    std::this_thread::sleep_for(500ms);
    host.manager.StopRecord();
    EXPECT_TRUE(e2e::WaitUntil([&] { return ErrorsFor(host, bad.record) > 0; }, 5s))
        << "no error for the recording";

    // Some rows use the same path for the recording and the clip (DevFull has /dev/full for both).
    // The recording's errors already count under that path, so only errors beyond `before` show
    // the clip failed.
    const int before = ErrorsFor(host, bad.clip);
    // Equal start and end offsets still have to produce an error report, not silence.
    host.manager.StartPlayback(Wide(bad.clip), /*start_offset=*/-300, /*end_offset=*/-300);
    EXPECT_TRUE(e2e::WaitUntil([&] { return ErrorsFor(host, bad.clip) > before; }, 5s))
        << "no error for the clip";

    ExpectRecordingAndClipWork(host, dir.path());
    // This covers every error, including those from the good files, so each report must be -10 for
    // one of the two bad paths.
    for (const auto& error : host.errors()) {
      EXPECT_EQ(error.second, -10);
      EXPECT_TRUE(error.first == Wide(bad.record) || error.first == Wide(bad.clip));
    }
    // A failed output must never also be reported done.
    EXPECT_EQ(Count(host.files_done(), bad.record), 0);
    EXPECT_EQ(Count(host.files_done(), bad.clip), 0);

    // Teardown is bounded: no muxing thread hangs on the failed files.
    host.StopPictures();
    const auto stop_started = std::chrono::steady_clock::now();
    host.manager.StopEncodeCache();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 3s);
  }
  // The bound starts before the TempDir and host exist, so setup, the checks and teardown all fall
  // under 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  if (e2e::InChild()) e2e::ReportChildVerdict();
}

INSTANTIATE_TEST_SUITE_P(Outputs, UnwritableOutput, ::testing::ValuesIn(kOutputCases),
                         [](const ::testing::TestParamInfo<OutputCase>& param) {
                           // Names such as "ReadOnlyFolder" become the instance suffixes, so one
                           // row can be filtered or read in output.
                           return std::string(param.param.name);
                         });

// --- Free space --------------------------------------------------------------

// A threshold from the "config" file beside the host executable that no disk
// meets: every file is refused with -5 and nothing is written; the host's own
// threshold then lets a recording through.
TEST(Faults, FreeSpaceThresholdFromTheConfigFileRefusesEveryFile) {
  if (!e2e::InChild()) {
    e2e::ChildSetup setup;
    setup.copy_binary = true;
    // The "config" file beside the copied binary sets a threshold of 1000000000 in DiskSpaceInG,
    // which no real disk meets.
    setup.files = {{"config", "{\"DiskSpaceInG\": 1000000000}"}};
    e2e::JudgeChild(e2e::RunCurrentTestInChild(setup));
    return;
  }
  TempDir dir;
  {
    Host host;
    // SetDiskWarningSpace is not called yet, so the threshold from the file applies.
    host.manager.StartEncodeCache(nullptr, nullptr, testutil::SmallConfig(), nullptr);
    host.StartPictures(320, 240, 30);
    ASSERT_TRUE(host.WaitForEncodedPictures(5, 5s));
    const std::string record = dir.File("record.mp4");
    const std::string highlight = dir.File("highlight.mp4");
    const std::string playback = dir.File("playback.mp4");
    // StartRecord both returns -1 and reports -5; highlight and playback give only the report.
    EXPECT_EQ(host.manager.StartRecord(Wide(record)), -1);
    host.manager.StartHighlight(Wide(highlight), -1000, 0, 0);
    host.manager.StartPlayback(Wide(playback), -1000, 0);
    const std::vector<std::pair<std::wstring, int>> expected = {
        {Wide(record), -5}, {Wide(highlight), -5}, {Wide(playback), -5}};
    // Comparing the whole vector checks the order of the reports and that no other errors were
    // reported.
    EXPECT_EQ(host.errors(), expected);
    // The pause gives any writer time to create a file before the checks that no file exists.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(e2e::Exists(record));
    EXPECT_FALSE(e2e::Exists(highlight));
    EXPECT_FALSE(e2e::Exists(playback));
    EXPECT_TRUE(host.files_done().empty());
    // Stopping when no recording was accepted still returns 0.
    EXPECT_EQ(host.manager.StopRecord(), 0);

    // The threshold set through the API overrides the value from the file, so the later files go
    // through.
    host.manager.SetDiskWarningSpace(1);
    ExpectRecordingAndClipWork(host, dir.path());
  }
  e2e::ReportChildVerdict();
}

// --- Configuration text --------------------------------------------------------

TEST(Faults, ConfigurationThatIsNotJsonStartsNothing) {
  TempDir dir;
  Host host;
  // The count is taken before any start, so any thread a failed start leaves behind shows below.
  const int threads_before = e2e::ThreadCount();
  std::vector<bool> audio_started;
  // The texts are empty, an unclosed brace, key=value text, a missing closing brace and a trailing
  // comma.
  for (const char* text : {"", "{", "width=1280;height=720", "{\"width\":1280,\"height\":720",
                           "{\"width\":1280,}"}) {
    SCOPED_TRACE(text);
    // The callback runs once per failed start, which gives the five falses checked below.
    host.manager.StartEncodeCache(nullptr, nullptr, text,
                                  [&](bool started) { audio_started.push_back(started); });
    EXPECT_FALSE(host.manager.isCaching());
    EXPECT_FALSE(host.manager.IsSyncStreamStart());
    std::vector<uint8_t> pixels(320 * 240 * 4, 0x60);
    RawBuffer picture{};
    picture.plane[0] = pixels.data();
    // The failed start looks failed: the picture is refused.
    EXPECT_LT(host.manager.PushFrameToEncoder(picture, 320, 240), 0);
  }
  // Each refused text told the host so.
  EXPECT_EQ(audio_started, std::vector<bool>(5, false));
  EXPECT_EQ(e2e::ThreadCount(), threads_before) << "a worker thread was started";
  EXPECT_FALSE(host.Logged("recorder audio encode thread created"));
  EXPECT_FALSE(host.Logged("recorder video encode thread created"));

  // The same host then starts normally, so failed starts leave nothing that blocks a later start.
  StartEncoding(host);
  EXPECT_TRUE(host.manager.isCaching());
  ExpectRecordingAndClipWork(host, dir.path());
}

// --- Pictures ------------------------------------------------------------------

enum class Outcome { kRefused, kEncoded };

struct BadPicture {
  const char* name;
  // A plain int32_t rather than an enum, so unknown and negative types can be pushed.
  int32_t type;
  int width;
  int height;
  bool planes;           // the planes point at pixels
  int stride_shortfall;  // I420: the luma stride is this much below the width
  Outcome outcome;
};

TEST(Faults, BadPicturesAreRefusedAndLaterPicturesEncode) {
  const BadPicture kPictures[] = {
      {"BgraWithoutPlane", RAW_BUFFER_BGRA, 320, 240, false, 0, Outcome::kRefused},
      {"I420WithoutPlanes", RAW_BUFFER_I420, 320, 240, false, 0, Outcome::kRefused},
      {"ZeroWidth", RAW_BUFFER_BGRA, 0, 240, true, 0, Outcome::kRefused},
      {"ZeroHeight", RAW_BUFFER_I420, 320, 0, true, 0, Outcome::kRefused},
      {"NegativeHeight", RAW_BUFFER_BGRA, 320, -240, true, 0, Outcome::kRefused},
      {"NegativeSize", RAW_BUFFER_I420, -320, -240, true, 0, Outcome::kRefused},
      {"HugeWidth", RAW_BUFFER_BGRA, 1 << 30, 240, true, 0, Outcome::kRefused},
      {"I420LargerThanTheEncoder", RAW_BUFFER_I420, 640, 480, true, 0, Outcome::kRefused},
      {"I420StrideBelowWidth", RAW_BUFFER_I420, 320, 240, true, 16, Outcome::kRefused},
      {"TextureWithoutHardwareEncoder", RAW_BUFFER_TEXTURE, 320, 240, false, 0, Outcome::kRefused},
      {"UnknownTypeTakenAsBgra", 7, 320, 240, true, 0, Outcome::kEncoded},
      {"NegativeTypeTakenAsBgra", -1, 320, 240, true, 0, Outcome::kEncoded},
  };
  TempDir dir;
  Host host;
  // This test pushes from its own thread instead of Host::StartPictures, so each push's return
  // value can be checked.
  host.manager.SetDiskWarningSpace(1);
  host.manager.StartEncodeCache(nullptr, nullptr, testutil::SmallConfig(), nullptr);
  // This thread is the picture thread.
  std::vector<uint8_t> pixels(640 * 480 * 4);
  // The i*7 ramp makes the picture content vary.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  auto push = [&](int32_t type, int width, int height, bool planes, int stride_shortfall) {
    RawBuffer picture{};
    picture.type = type;
    if (planes) {
      picture.plane[0] = pixels.data();
      picture.plane[1] = pixels.data() + 640 * 480;
      picture.plane[2] = pixels.data() + 640 * 480 * 2;
      // Only the luma stride is shortened; for I420StrideBelowWidth it is 320 - 16 = 304.
      picture.stride[0] = width - stride_shortfall;
      picture.stride[1] = width / 2;
      picture.stride[2] = width / 2;
    }
    const int result = host.manager.PushFrameToEncoder(picture, width, height);
    // 33 ms between pushes keeps the rate near 30 fps.
    std::this_thread::sleep_for(33ms);
    return result;
  };
  auto push_good = [&] { return push(RAW_BUFFER_BGRA, 320, 240, true, 0); };
  // The wait ends only once a good push returns a positive value, meaning the cache accepts
  // pictures.
  ASSERT_TRUE(e2e::WaitUntil([&] { return push_good() > 0; }, 5s)) << "no picture was encoded";

  const std::string record = dir.File("record.mp4");
  ASSERT_EQ(host.manager.StartRecord(Wide(record)), 0);
  for (int i = 0; i < 5; ++i) EXPECT_GT(push_good(), 0);
  for (const BadPicture& bad : kPictures) {
    SCOPED_TRACE(bad.name);
    const int result = push(bad.type, bad.width, bad.height, bad.planes, bad.stride_shortfall);
    if (bad.outcome == Outcome::kRefused) {
      // For a refused picture, zero and negative results both pass.
      EXPECT_LE(result, 0);
    } else {
      EXPECT_GT(result, 0);
    }
    // Each bad picture is followed by a good one, so any bad picture that broke the encoder fails
    // right away.
    EXPECT_GT(push_good(), 0) << "the picture after it was not encoded";
  }
  host.manager.StopRecord();
  ASSERT_TRUE(host.WaitForFileDone(Wide(record), 10s));
  std::string errors;
  EXPECT_TRUE(testutil::DecodesCleanly(record, &errors)) << errors;
  EXPECT_EQ(testutil::VerifyVerdict(record), "intact");
  // Bad pictures are refused through return values only; none of them produces an error report.
  EXPECT_TRUE(host.errors().empty());
}

TEST(Faults, PicturesOutsideTheEncodeCacheAreIgnored) {
  Host host;
  std::vector<uint8_t> pixels(320 * 240 * 4, 0x40);
  RawBuffer picture{};
  picture.plane[0] = pixels.data();
  // Before any start a push returns 0, not the negative value a failed start gives.
  EXPECT_EQ(host.manager.PushFrameToEncoder(picture, 320, 240), 0);

  host.manager.StartEncodeCache(nullptr, nullptr, testutil::SmallConfig(), nullptr);
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        // The sleep inside the predicate paces the retries at about 30 fps.
        std::this_thread::sleep_for(33ms);
        return host.manager.PushFrameToEncoder(picture, 320, 240) > 0;
      },
      5s));

  host.manager.StopEncodeCache();
  // After a stop, every push is ignored with 0 again.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(host.manager.PushFrameToEncoder(picture, 320, 240), 0);
  EXPECT_FALSE(host.manager.IsSupportD3D11HWEncode());

  // A new start encodes again.
  host.manager.StartEncodeCache(nullptr, nullptr, testutil::SmallConfig(), nullptr);
  EXPECT_TRUE(e2e::WaitUntil(
      [&] {
        std::this_thread::sleep_for(33ms);
        return host.manager.PushFrameToEncoder(picture, 320, 240) > 0;
      },
      5s));
}

// --- The AAC library -------------------------------------------------------------

// Without libAudioNimbus.so the start fails and looks failed: the host's
// audio-started callback gets false, nothing is cached, pictures are
// refused, recordings are refused with -10. Runs in a copy of this binary
// placed where the library is not.
TEST(Faults, MissingAacLibraryEncodesNothing) {
  if (!e2e::InChild()) {
    e2e::ChildSetup setup;
    setup.copy_binary = true;
    // The copied binary runs from a folder without the AAC library.
    setup.leave_out = {"libAudioNimbus"};
    e2e::JudgeChild(e2e::RunCurrentTestInChild(setup));
    return;
  }
  // The handle is freed before skipping, so the check itself keeps nothing loaded.
  if (void* found = platform::LoadModule("AudioNimbus.dll")) {
    platform::FreeModule(found);
    e2e::ReportChildSkip("the loader finds a libAudioNimbus.so elsewhere on this system");
    GTEST_SKIP() << "the loader finds a libAudioNimbus.so elsewhere on this system";
  }
  {
    Host host;
    // True adds 1 and false subtracts 1; the sum records the net outcome of the callback.
    std::atomic<int> audio_started{0};
    host.manager.SetDiskWarningSpace(1);
    host.manager.StartEncodeCache(nullptr, nullptr, testutil::SmallConfig(320, 240, 30, true),
                                  [&](bool started) { audio_started += started ? 1 : -1; });
    host.StartTone(44100, 2);
    host.StartPictures(320, 240, 30);
    EXPECT_TRUE(e2e::WaitUntil([&] { return host.pictures_pushed() >= 20; }, 5s));
    host.StopPictures();
    EXPECT_EQ(host.pictures_encoded(), 0);
    // Every pushed picture must be counted as failed, not merely left unencoded.
    EXPECT_EQ(host.pictures_failed(), host.pictures_pushed()) << "every picture is refused";
    EXPECT_FALSE(host.manager.IsSyncStreamStart());
    EXPECT_EQ(audio_started.load(), -1) << "the callback says false, once";
    EXPECT_EQ(host.tone_samples_served(), 0);
    EXPECT_TRUE(host.Logged("EncodeCommon::AudioEncoder::InitAudioEncoder Load AudioNimbus64 failed."));
    EXPECT_FALSE(host.manager.isCaching());
    // The refused recording returns -1 and is reported with -10 within 1 s.
    EXPECT_EQ(host.manager.StartRecord(L"/tmp/castvault-no-aac.mp4"), -1);
    EXPECT_TRUE(host.WaitForError(-10, 1s));
  }
  e2e::ReportChildVerdict();
}

}  // namespace
