// Files of the whole library signed with a key: a refused key file stops
// StartEncodeCache; the demo host's recording (crash-safe, with a pause),
// extended highlight and playback clip, a plain recording, and a crash-safe
// recording cut by a kill and finished with --finish are authentic with the
// right key, for castvault-verify and for a second reader in Python, and fail
// with another key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Host.h"
#include "common/Probe.h"
#include "mp4/SigningKey.h"
#include "platform/Platform.h"

namespace {

using namespace std::chrono_literals;

struct Keys {
  std::string private_path, public_path, other_public_path;
};

Keys MakeKeys(const testutil::TempDir& dir) {
  const std::string verify = platform::HostExecutableDir() + "/castvault-verify";
  ::mkdir(dir.File("right").c_str(), 0700);
  ::mkdir(dir.File("other").c_str(), 0700);
  int status = -1;
  testutil::RunCommand(verify + " --new-key " + testutil::Quote(dir.File("right")), &status);
  EXPECT_EQ(status, 0);
  testutil::RunCommand(verify + " --new-key " + testutil::Quote(dir.File("other")), &status);
  EXPECT_EQ(status, 0);
  return Keys{dir.File("right/castvault-signing.key"), dir.File("right/castvault-signing.pub"),
              dir.File("other/castvault-signing.pub")};
}

std::string Config(const std::string& key_file, bool crash_safe) {
  return std::string(R"({"width":320,"height":240,"fps":30,"vbr":600000,"gopsize":30,"spr":44100,"channels":2,)") +
         R"("abr":96000,"capture_audio":true,"VideoCacheMs":60000,"crash_safe_recording":)" +
         (crash_safe ? "true" : "false") + R"(,"signing_key_file":")" + key_file + R"("})";
}

std::string Demo(const std::string& out, const std::string& config, const std::string& options) {
  return "ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" " +
         testutil::Quote(platform::HostExecutableDir() + "/castvault-demo") + " -s 320x240 -o " + testutil::Quote(out) +
         " --config-json " + testutil::Quote(config) + " " + options;
}

// The last line castvault-verify prints, and its status.
std::string Verify(const std::string& arguments, int* status, std::string* all = nullptr) {
  const std::string out =
      testutil::RunCommand(platform::HostExecutableDir() + "/castvault-verify " + arguments + " 2>&1", status);
  if (all) *all = out;
  const size_t end = out.find_last_not_of('\n');
  if (end == std::string::npos) return std::string();
  const size_t start = out.rfind('\n', end);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  return out.substr(from, end - from + 1);
}

std::string Python(const Keys& keys, const std::vector<std::string>& files, int* status) {
  std::string command = "/usr/bin/python3 " CASTVAULT_SIGNING_DIR "/check_signatures.py --key " +
                        testutil::Quote(keys.public_path);
  for (const std::string& file : files) command += " " + testutil::Quote(file);
  return testutil::RunCommand(command + " 2>&1", status);
}

// Every kind of finished file: authentic with its key, by both readers, and
// signed by another key for the other; without a key the chain holds and
// the tool says what that proves.
void ExpectAuthentic(const Keys& keys, const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    int status = -1;
    std::string all;
    EXPECT_EQ(Verify("--key " + testutil::Quote(keys.public_path) + " " + testutil::Quote(file), &status, &all),
              "authentic")
        << all;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Verify("--key " + testutil::Quote(keys.other_public_path) + " " + testutil::Quote(file), &status),
              "signed by another key");
    EXPECT_EQ(status, 13);
    EXPECT_EQ(Verify(testutil::Quote(file), &status, &all), "authentic");
    EXPECT_EQ(status, 0);
    EXPECT_NE(all.find("(the key in the file: this proves the file's integrity, not its origin)"), std::string::npos)
        << all;
    EXPECT_NE(all.find("\nintact\n"), std::string::npos) << "the MD5 chain holds beside the records\n" << all;
  }
  int status = -1;
  const std::string python = Python(keys, files, &status);
  EXPECT_EQ(status, 0) << python;
  for (const std::string& file : files) EXPECT_NE(python.find(file + ": authentic"), std::string::npos) << python;
}

TEST(SignedLibraryFiles, AKeyFileOthersCanReadRefusesTheStartWithOneLineNamingIt) {
  testutil::TempDir dir;
  const Keys keys = MakeKeys(dir);
  std::ifstream in(keys.private_path);
  std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string secret_hex = secret.substr(secret.find('\n') + 1, 64);
  ASSERT_EQ(::chmod(keys.private_path.c_str(), 0644), 0);
  const std::string missing = dir.File("missing.key");
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      {keys.private_path, "RecordManager::StartEncodeCache signing key file " + keys.private_path +
                              ": other users may access it (mode 0644; it must be 0600 or 0400), configuration refused"},
      {missing, "RecordManager::StartEncodeCache signing key file " + missing +
                    ": cannot be opened: No such file or directory, configuration refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testutil::Host host;
    int started = -1;
    host.manager.StartEncodeCache(nullptr, nullptr, Config(c.path, true), [&](bool ok) { started = ok; });
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(host.Logged(c.line));
    int mentions = 0;
    for (const std::string& line : host.log_lines()) {
      if (line.find("signing key file") != std::string::npos) ++mentions;
      EXPECT_EQ(line.find(secret_hex.substr(0, 12)), std::string::npos) << "the key is logged: " << line;
    }
    EXPECT_EQ(mentions, 1);
    EXPECT_EQ(host.manager.StartRecord(L"/nonexistent/never.mp4"), -1);
    host.manager.StopEncodeCache();
  }
}

TEST(SignedLibraryFiles, RecordingWithAPauseHighlightAndPlaybackAreAuthentic) {
  testutil::TempDir dir;
  const Keys keys = MakeKeys(dir);
  int status = -1;
  // The demo's schedule: a crash-safe recording paused from 4 s to 6 s, a
  // highlight extended once, a playback clip of the last 4 s.
  const std::string out = testutil::RunCommand(Demo(dir.File("out"), Config(keys.private_path, true), "") + " 2>&1",
                                               &status);
  ASSERT_EQ(status, 0) << out;
  ExpectAuthentic(keys, {dir.File("out/recording.mp4"), dir.File("out/highlight.mp4"), dir.File("out/playback.mp4")});
}

TEST(SignedLibraryFiles, APlainRecordingIsAuthentic) {
  testutil::TempDir dir;
  const Keys keys = MakeKeys(dir);
  int status = -1;
  const std::string out = testutil::RunCommand(
      Demo(dir.File("out"), Config(keys.private_path, false),
           "-d 4 --pause none --highlight none --extend none --playback none") +
          " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
  ExpectAuthentic(keys, {dir.File("out/recording.mp4")});
}

// Killed while it records: the file is signed up to the last group whose
// record reached the disk (in the key frame after it); what follows is the
// unsigned tail. --finish moves no sample, so the records still hold.
TEST(SignedLibraryFiles, ACrashSafeRecordingCutByAKillIsSignedUpToItsTailAndFinishes) {
  testutil::TempDir dir;
  const Keys keys = MakeKeys(dir);
  const std::string command =
      Demo(dir.File("out"), Config(keys.private_path, true),
           "-d 30 --pause none --highlight none --extend none --playback none --no-verify") +
      " >/dev/null 2>&1";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string path = dir.File("out/recording.mp4");
  // Four key frames (one a second) on the disk, then the kill.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool grown = false;
  while (!grown && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    int status = -1;
    const std::string out = Verify(testutil::Quote(path), &status);
    grown = out.find("authentic up to group 3;") != std::string::npos;
  }
  ::kill(-child, SIGKILL);  // the shell and the demo: the child's process group
  int wait_status = 0;
  ::waitpid(child, &wait_status, 0);
  ASSERT_TRUE(grown) << "the recording never reached four key frames";

  int status = -1;
  std::string all;
  const std::string before = Verify("--key " + testutil::Quote(keys.public_path) + " " + testutil::Quote(path), &status, &all);
  EXPECT_EQ(before.rfind("authentic up to group ", 0), 0u) << all;
  EXPECT_NE(before.find("; unsigned tail: group "), std::string::npos) << all;
  EXPECT_EQ(status, 10);
  Verify("--finish " + testutil::Quote(path), &status, &all);
  EXPECT_EQ(status, 0) << all;
  const std::string after = Verify("--key " + testutil::Quote(keys.public_path) + " " + testutil::Quote(path), &status, &all);
  EXPECT_EQ(after.rfind("authentic up to group ", 0), 0u) << all;
  EXPECT_NE(after.find("after the last signature: the file was cut short"), std::string::npos) << all;
  EXPECT_EQ(status, 10);
  EXPECT_EQ(Verify("--key " + testutil::Quote(keys.other_public_path) + " " + testutil::Quote(path), &status),
            "signed by another key");
  EXPECT_EQ(status, 13);
}

}  // namespace
