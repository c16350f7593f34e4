// The platform module: the Windows services the library uses, stood in.
#include <dlfcn.h>
#include <link.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/Platform.h"

namespace fs = std::filesystem;

namespace {

// A fresh directory, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  // mkdtemp replaces the X's in place. On failure path_ stays empty, which the tests assert
  // against.
  ScratchDir() {
    std::string pattern = testing::TempDir() + "castvault_platform_XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    // The error_code overload keeps remove_all from throwing out of a destructor.
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // Copying is forbidden so that only one owner removes the directory.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& contents) const {
    const std::string file = path_ + "/" + name;
    // Binary mode writes bytes such as '\0' and '\n' unchanged. The temporary stream is closed at
    // the end of the statement, so the file is complete before its path is returned.
    std::ofstream(file, std::ios::binary) << contents;
    return file;
  }

 private:
  std::string path_;
};

uint64_t TotalBytesOf(const std::string& directory) {
  struct statvfs vfs {};
  if (statvfs(directory.c_str(), &vfs) != 0) return 0;
  // The total size is the block count times the fragment size. 0 means the directory could not be
  // measured.
  return static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
}

}  // namespace

TEST(Utf8Codec, RoundTripsNonAsciiText) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  const Case cases[] = {
      {"", L""},
      {"plain", L"plain"},
      {"\xC3\xA9", L"\u00E9"},                    // é, two bytes
      {"\xE4\xB8\xAD", L"\u4E2D"},                // 中, three bytes
      {"\xF0\x9F\x98\x80", L"\U0001F600"},        // 😀, four bytes
      {"D:/v\xC3\xAD" "deo/\xE4\xB8\xAD\xF0\x9F\x98\x80.mp4", L"D:/v\u00EDdeo/\u4E2D\U0001F600.mp4"},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", L"\uFFFF\U0010FFFF"},  // the largest of their lengths
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::Utf8ToWide(c.utf8), c.wide) << c.utf8;
    EXPECT_EQ(platform::WideToUtf8(c.wide), c.utf8) << c.utf8;
  }
}

TEST(Utf8Codec, ReplacesInvalidUtf8WithReplacementCharacters) {
  struct Case {
    const char* what;
    std::string utf8;
    std::wstring wide;
  };
  const Case cases[] = {
      {"lone continuation byte", "a\x80z", L"a\uFFFDz"},
      {"continuation bytes only", "\xBF\xBF", L"\uFFFD\uFFFD"},
      {"truncated at the end", "a\xE4\xB8", L"a\uFFFD"},
      {"truncated before ASCII", "\xF0\x9F\x98z", L"\uFFFDz"},
      {"truncated before a new lead", "\xE4\xC3\xA9", L"\uFFFD\u00E9"},
      {"overlong two bytes", "\xC0\xAF", L"\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", L"\uFFFD"},
      {"overlong four bytes", "\xF0\x80\x80\xAF", L"\uFFFD"},
      {"high surrogate", "\xED\xA0\x80", L"\uFFFD"},
      {"low surrogate", "x\xED\xBF\xBFy", L"x\uFFFDy"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD"},
      {"invalid lead byte", "\xFF\xFE", L"\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::Utf8ToWide(c.utf8), c.wide) << c.what;
  }
}

TEST(Utf8Codec, ReplacesInvalidWideCharacters) {
  // U+FFFD encoded in UTF-8.
  const std::string replacement = "\xEF\xBF\xBD";
  const wchar_t invalid[] = {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF),
                             static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)};
  for (wchar_t w : invalid) {
    const std::wstring wide = {L'a', w, L'z'};
    // Surrogates, values above U+10FFFF and negative values each become one replacement. The value
    // is printed as long so failures show a number.
    EXPECT_EQ(platform::WideToUtf8(wide), "a" + replacement + "z") << static_cast<long>(w);
  }
}

TEST(DiskSpace, MeasuresTheNearestExistingDirectory) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.Write("existing.mp4", "x");
  const uint64_t scratch_total = TotalBytesOf(dir.path());
  const uint64_t root_total = TotalBytesOf("/");
  ASSERT_GT(scratch_total, 0u);
  struct Case {
    std::string path;
    uint64_t expected_total;
  };
  // For paths that do not exist yet, the nearest existing ancestor is measured. That is the
  // scratch volume for the new file and folders, and "/" for a missing top-level directory.
  const Case cases[] = {
      {dir.path(), scratch_total},
      {file, scratch_total},
      {dir.path() + "/not_yet_written.mp4", scratch_total},
      {dir.path() + "/new/folders/clip.mp4", scratch_total},
      {"/castvault_no_such_top_dir/a/b.mp4", root_total},
  };
  for (const Case& c : cases) {
    int64_t total = -1, free = -1;
    ASSERT_TRUE(platform::GetDiskFreeSpace(c.path, &total, &free)) << c.path;
    EXPECT_EQ(static_cast<uint64_t>(total), c.expected_total) << c.path;
    EXPECT_GE(free, 0) << c.path;
    EXPECT_LE(free, total) << c.path;
  }
  int64_t total = -1, free = -1;
  // An empty path has no directory to measure, so the call fails.
  EXPECT_FALSE(platform::GetDiskFreeSpace("", &total, &free));
}

TEST(DiskSpace, ResolvesDotDotBeforeLookingForTheVolume) {
  // Like the full path Windows makes, "missing/.." is resolved as text, so
  // the volume is that of the directory the path names.
  const std::string other_volume = "/dev/shm";
  // /dev/shm is only useful when it is a separately sized volume. Otherwise the test cannot tell
  // the two volumes apart and is skipped.
  const uint64_t other_total = TotalBytesOf(other_volume);
  if (other_total == 0 || other_total == TotalBytesOf("/")) {
    GTEST_SKIP() << other_volume << " is not a volume of its own here";
  }
  int64_t total = -1, free = -1;
  // Resolved as text, the path is /dev/shm/clip.mp4. Walking up existing directories of the
  // unresolved path would reach "/" instead, because /castvault_no_such_dir does not exist.
  ASSERT_TRUE(platform::GetDiskFreeSpace("/castvault_no_such_dir/.." + other_volume + "/clip.mp4",
                                         &total, &free));
  EXPECT_EQ(static_cast<uint64_t>(total), other_total);
}

TEST(Modules, MapWindowsModuleNamesToSharedObjects) {
  const std::pair<const char*, const char*> cases[] = {
      {"castvault_d3d11.dll", "libcastvault_d3d11.so"},
      {"AudioNimbus.dll", "libAudioNimbus.so"},
      {"amfrt32.DLL", "libamfrt32.so"},
      {"nvEncodeAPI", "libnvEncodeAPI.so"},
  };
  // The rules: a lib prefix is added, a .dll suffix is dropped in any letter case, and .so is
  // appended, including to names without an extension.
  for (const auto& [dll, so] : cases) EXPECT_EQ(platform::ModuleFileName(dll), so) << dll;
}

TEST(Modules, LoadsAModuleBesideTheProgram) {
  void* module = platform::LoadModule("castvault_d3d11.dll");
  ASSERT_NE(module, nullptr) << platform::LastModuleError();
  link_map* map = nullptr;
  // dlinfo gives the link map of the loaded object, whose l_name is the file actually opened. This
  // shows the module came from the program's own directory.
  ASSERT_EQ(dlinfo(module, RTLD_DI_LINKMAP, &map), 0);
  EXPECT_EQ(fs::path(map->l_name).parent_path(), fs::path(platform::HostExecutableDir()));
  EXPECT_NE(platform::GetProcAddress(module, "D3D11CreateDevice"), nullptr);
  EXPECT_EQ(platform::GetProcAddress(module, "NoSuchEntryPoint"), nullptr);
  // A missing symbol and a null module both yield null.
  EXPECT_EQ(platform::GetProcAddress(nullptr, "D3D11CreateDevice"), nullptr);
  platform::FreeModule(module);
}

TEST(Modules, MissingModuleGivesNullAndAnErrorText) {
  EXPECT_EQ(platform::LoadModule("castvault_no_such_module.dll"), nullptr);
  const std::string error = platform::LastModuleError();
  // The error text names the mapped shared-object file, not the .dll name asked for.
  EXPECT_NE(error.find("libcastvault_no_such_module.so"), std::string::npos) << error;
}

TEST(Files, ExistenceAndWholeFileReads) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The explicit length keeps the embedded NUL, so all 9 bytes are written.
  const std::string binary("con\0fig\xFF\n", 9);
  const std::string file = dir.Write("config", binary);
  const std::string empty = dir.Write("intelenc", "");
  struct Case {
    std::string path;
    bool exists;
    bool readable;
    std::string contents;
  };
  const Case cases[] = {
      {file, true, true, binary},
      {empty, true, true, ""},
      {dir.path(), true, false, ""},  // a directory exists but is not read
      {dir.path() + "/missing", false, false, ""},
      {"", false, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::FileExists(c.path), c.exists) << c.path;
    // The sentinel shows that a failed read leaves the output string unchanged.
    std::string contents = "untouched";
    EXPECT_EQ(platform::ReadWholeFile(c.path, &contents), c.readable) << c.path;
    EXPECT_EQ(contents, c.readable ? c.contents : "untouched") << c.path;
  }
}

TEST(HostExecutable, DirectoryHoldsThisProgram) {
  const std::string dir = platform::HostExecutableDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  // The directory is absolute and has no trailing slash, so joining with "/" + name gives a clean
  // path.
  EXPECT_NE(dir.back(), '/');
  // The test binary is expected to be named platform_tests inside that directory.
  EXPECT_TRUE(fs::equivalent(dir + "/platform_tests", "/proc/self/exe"));
  EXPECT_EQ(platform::HostExecutableFile("NimbusCapture-qsv-test.exe"),
            dir + "/NimbusCapture-qsv-test");
  // The .exe suffix is dropped in any letter case, and names without it pass through.
  EXPECT_EQ(platform::HostExecutableFile("NimbusCapture-amf-test.EXE"),
            dir + "/NimbusCapture-amf-test");
  EXPECT_EQ(platform::HostExecutableFile("castvault-probe"), dir + "/castvault-probe");
}

TEST(Clock, MillisecondsAndMultimediaTimerShareOneBase) {
  const int64_t before_ms = platform::now_ms();
  const uint32_t timer = platform::timeGetTime();
  const int64_t after_ms = platform::now_ms();
  EXPECT_LE(before_ms, after_ms);
  // Modular arithmetic, as the 32-bit timer may wrap.
  EXPECT_LE(static_cast<uint32_t>(timer - static_cast<uint32_t>(before_ms)),
            static_cast<uint32_t>(after_ms - before_ms));
  // now_ns, divided down to milliseconds, must fall between the readings taken before and after.
  const int64_t ns = platform::now_ns();
  EXPECT_LE(before_ms, ns / 1000000);
  EXPECT_LE(ns / 1000000, platform::now_ms());
  EXPECT_EQ(platform::OsMajorVersion(), 10);
}

TEST(Event, WaitsAreBounded) {
  for (const bool manual : {false, true}) {
    platform::Event event(manual);
    const int64_t start_ns = platform::now_ns();
    EXPECT_FALSE(event.Wait(30)) << manual;
    const int64_t waited_ns = platform::now_ns() - start_ns;
    // A timed-out wait returns false after at least the requested 30 ms. The 10 s upper bound only
    // catches a wait that never times out.
    EXPECT_GE(waited_ns, 30 * 1000000) << manual;
    EXPECT_LT(waited_ns, 10000 * int64_t{1000000}) << manual;
    // A zero timeout polls without blocking.
    EXPECT_FALSE(event.Wait(0)) << manual;
  }
}

TEST(Event, SetEventsReleaseWaitersByResetKind) {
  struct Case {
    bool manual;
    bool still_set_after_wait;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    platform::Event event(c.manual);
    event.Set();
    EXPECT_TRUE(event.Wait(0)) << c.manual;
    // An auto-reset event is consumed by the first successful wait. A manual one stays set until
    // Reset.
    EXPECT_EQ(event.Wait(0), c.still_set_after_wait) << c.manual;
    event.Reset();
    EXPECT_FALSE(event.Wait(0)) << c.manual;
    // The second constructor argument makes the event start out set.
    EXPECT_TRUE(platform::Event(c.manual, /*initially_set=*/true).Wait(0)) << c.manual;
  }
}

TEST(Event, SetFromAnotherThreadWakesAnUnboundedWait) {
  platform::Event event;
  std::atomic<bool> woke{false};
  // A timeout of -1 waits without bound. The test passes whether Set runs before or after the
  // thread starts waiting, because a set event keeps its state until a wait takes it.
  std::thread waiter([&] { woke = event.Wait(-1); });
  event.Set();
  waiter.join();
  EXPECT_TRUE(woke);
}
