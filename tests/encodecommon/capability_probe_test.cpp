// The capability probes: command line, the Quick Sync output's parse and
// choice, and the probes run as children (the stand-in probes beside this
// test program, switched by their fault variables).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "EncodeCommon/CapabilityProbe.h"
#include "platform/Platform.h"
#include "platform/d3d11/SimulatedAdapters.h"

namespace {

using EncodeCommon::QsvAdapterTable;
using EncodeCommon::QsvProbeChoice;

// Keeps every message as "level:text", under a mutex because the probes may log from another
// thread; lines() returns a copy, so a test compares a snapshot that later logging cannot change.
class RecordingLog : public EncodeCommon::ILog {
 public:
  std::string Log(int level, const char* format, ...) override {
    char text[4096];
    va_list args;
    va_start(args, format);
    // A message longer than 4095 characters is cut to fit the buffer, both in the stored line and
    // in the returned string.
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(mutex_);
    // The level prefix makes whole lines such as "3:No amf Library" comparable with one string.
    lines_.push_back(std::to_string(level) + ":" + text);
    return text;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One probe output and the choice ParseQsvProbeOutput should make from it; index and is_dgpu are
// checked only when found_intel is expected.
struct ParseCase {
  const char* name;
  const char* output;
  bool found_intel;
  uint32_t index;
  bool is_dgpu;
  // The records the output must have written: "index:intel,dgpu,av1,hevc".
  std::vector<std::string> records;
};

// Bools print as 0 or 1, so record 1 after parsing kTwoIntel reads "1:1,1,1,1".
std::string Describe(const QsvAdapterTable& table, uint32_t i) {
  const auto& r = table[i];
  return std::to_string(r.index) + ":" + std::to_string(r.is_intel) + "," +
         std::to_string(r.is_dgpu) + "," + std::to_string(r.supports_av1) + "," +
         std::to_string(r.supports_hevc);
}

class QsvProbeParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(QsvProbeParse, ChoosesAndRecords) {
  const ParseCase& c = GetParam();
  QsvAdapterTable table{};
  const QsvProbeChoice choice = EncodeCommon::ParseQsvProbeOutput(c.output, &table);
  EXPECT_EQ(choice.found_intel, c.found_intel);
  if (c.found_intel) {
    EXPECT_EQ(choice.index, c.index);
    EXPECT_EQ(choice.is_dgpu, c.is_dgpu);
  }
  for (const std::string& expected : c.records) {
    // std::stoul stops at the ':', so "4:1,0,0,0" names record 4.
    const uint32_t i = static_cast<uint32_t>(std::stoul(expected));
    EXPECT_EQ(Describe(table, i), expected) << "record " << i;
  }
  // Records the output does not name stay zero.
  for (uint32_t i = 0; i < 10; ++i) {
    bool named = false;
    for (const std::string& expected : c.records) named |= std::stoul(expected) == i;
    if (!named) {
      EXPECT_EQ(Describe(table, i), "0:0,0,0,0") << "record " << i;
    }
  }
}

// Adapter 0 is integrated and adapter 1 discrete; the expected choice is 1, so a discrete Intel
// adapter wins over a smaller index.
const char kTwoIntel[] =
    "[0]\nis_intel=true\nis_dgpu=false\nsupports_av1=false\nsupports_hevc=true\n"
    "[1]\nis_intel=true\nis_dgpu=true\nsupports_av1=true\nsupports_hevc=true\n";
// The same two adapters with CRLF line ends, expected to parse exactly like kTwoIntel.
const char kTwoIntelCrLf[] =
    "[0]\r\nis_intel=true\r\nis_dgpu=false\r\nsupports_av1=false\r\nsupports_hevc=true\r\n"
    "[1]\r\nis_intel=true\r\nis_dgpu=true\r\nsupports_av1=true\r\nsupports_hevc=true\r\n";

// Each instance is named by its name field, so names must be unique and usable as test names.
INSTANTIATE_TEST_SUITE_P(
    Outputs, QsvProbeParse,
    ::testing::Values(
        ParseCase{"DiscreteIntelChosen", kTwoIntel, true, 1, true, {"0:1,0,0,1", "1:1,1,1,1"}},
        ParseCase{"CrLfAsLf", kTwoIntelCrLf, true, 1, true, {"0:1,0,0,1", "1:1,1,1,1"}},
        ParseCase{"IntegratedOnlySmallerIndex",
                  "[3]\nis_intel=true\n[2]\nis_intel=true\n", true, 2, false,
                  {"2:1,0,0,0", "3:1,0,0,0"}},
        ParseCase{"HexHeader", "[0x2]\nis_intel=true\n", true, 2, false, {"2:1,0,0,0"}},
        // A header needs three characters: "[ ]" is adapter 0, "[]" no header.
        ParseCase{"BlankHeaderIsZero", "[5]\nis_dgpu=true\n[ ]\nis_intel=true\n", true, 0, false,
                  {"0:1,0,0,0", "5:0,1,0,0"}},
        ParseCase{"TwoCharacterBracketsAreNoHeader", "[5]\nis_dgpu=true\n[]\nis_intel=true\n",
                  true, 5, true, {"5:1,1,0,0"}},
        ParseCase{"KeysBeforeAnyHeaderAreAdapterZero",
                  "  is_intel=true \t\nis_dgpu=true\n[1]\nis_intel=true\n", true, 0, true,
                  {"0:1,1,0,0", "1:1,0,0,0"}},
        ParseCase{"CapitalTrueIsFalse", "[0]\nis_intel=TRUE\nis_dgpu=true\n", false, 0, false,
                  {"0:0,1,0,0"}},
        ParseCase{"HeaderBeyondNineStopsAtNextLine",
                  "[12]\nis_intel=true\n[1]\nis_intel=true\n", false, 0, false, {}},
        ParseCase{"HeaderBeyondNineStopsAtEmptyLine",
                  "[12]\n\n[1]\nis_intel=true\n", false, 0, false, {}},
        ParseCase{"HeaderBeyondNineThenSmallHeader",
                  "[12]\n[4]\nis_intel=true\n", true, 4, false, {"4:1,0,0,0"}},
        ParseCase{"NoIntelAdapter",
                  "[0]\nis_intel=false\nsupports_hevc=true\n[1]\nis_intel=false\n", false, 0,
                  false, {"0:0,0,0,1", "1:0,0,0,0"}},
        ParseCase{"SplitRules",
                  // a=b= gives two fields; a==b three; "=true" an empty key.
                  "[0]\nis_intel=true=\nis_dgpu==true\n=true\nsupports_hevc=\nunknown=x\n",
                  true, 0, false, {"0:1,0,0,0"}},
        ParseCase{"UnknownKeyOnlySetsIndex", "[7]\ncolour=blue\n", false, 0, false,
                  {"7:0,0,0,0"}},
        ParseCase{"Garbage", "\x01\x02 ??? \xff\n=\n==x==\n[\n]\n", false, 0, false, {}}),
    [](const ::testing::TestParamInfo<ParseCase>& case_info) { return std::string(case_info.param.name); });

// The table keeps its records across calls: the second run changes only adapter 1's is_dgpu, and
// with no discrete Intel left the choice falls to the smaller index, 0.
TEST(QsvProbeParse, LaterRunsOverwriteOnlyWhatTheyName) {
  QsvAdapterTable table{};
  EncodeCommon::ParseQsvProbeOutput(kTwoIntel, &table);
  const QsvProbeChoice choice =
      EncodeCommon::ParseQsvProbeOutput("[1]\nis_dgpu=false\n", &table);
  // Adapter 1 is integrated now; adapter 0 keeps what the first run left.
  EXPECT_TRUE(choice.found_intel);
  EXPECT_EQ(choice.index, 0u);
  EXPECT_EQ(Describe(table, 0), "0:1,0,0,1");
  EXPECT_EQ(Describe(table, 1), "1:1,0,1,1");
}

// "supports_avc=true" is found anywhere in the text, with the case as written; "TRUE" or an empty
// output count as no.
TEST(AmfProbeOutput, AvcTrueAnywhere) {
  EXPECT_TRUE(EncodeCommon::AmfProbeSaysAvc("supports_avc=true\n"));
  EXPECT_TRUE(EncodeCommon::AmfProbeSaysAvc("caps: supports_hevc=false supports_avc=true;x"));
  EXPECT_FALSE(EncodeCommon::AmfProbeSaysAvc("supports_avc=false\n"));
  EXPECT_FALSE(EncodeCommon::AmfProbeSaysAvc("supports_avc=TRUE\n"));
  EXPECT_FALSE(EncodeCommon::AmfProbeSaysAvc(""));
}

// Sets the adapters in this process and, for the probes, in the environment.
class ProbeRun : public ::testing::Test {
 protected:
  // The list goes both to this process's Direct3D 11 layer and to CASTVAULT_SIM_ADAPTERS, which
  // the probe children inherit, so both see the same adapters.
  void SetMachine(const char* text) {
    d3d11sw::SimulatedAdapterList list;
    ASSERT_TRUE(d3d11sw::ParseSimulatedAdapters(text, &list));
    d3d11sw::SetSimulatedAdapterList(list);
    setenv("CASTVAULT_SIM_ADAPTERS", text, 1);
  }
  // Clears the fault variables so that a fault set by an earlier test cannot reach this one's
  // probes.
  void SetUp() override {
    unsetenv("CASTVAULT_QSV_PROBE_FAULT");
    unsetenv("CASTVAULT_AMF_PROBE_FAULT");
  }
  void TearDown() override {
    // Leaves no adapters and no variables behind for the next test.
    d3d11sw::SetSimulatedAdapters({});
    unsetenv("CASTVAULT_SIM_ADAPTERS");
    unsetenv("CASTVAULT_QSV_PROBE_FAULT");
    unsetenv("CASTVAULT_AMF_PROBE_FAULT");
  }
  RecordingLog log_;
};

const char kIntelDgpu[] =
    "vendor=0x8086,device=0x4680,name=Intel UHD 770;"
    "vendor=0x8086,device=0x56A0,name=Intel Arc A770,vram=17179869184,budget=8589934592;"
    "vendor=0x1414";
const char kAmd[] = "vendor=0x1002,name=AMD Radeon RX 6800 XT,luid=0x2abc;vendor=0x1414";

// Each LUID becomes one argument in hex: the low part alone when the high part is 0 ("abcd"),
// otherwise the high part followed by the low part padded to eight digits ("2" then "00000010").
TEST_F(ProbeRun, CommandLineNamesTheProbeAndEveryLuid) {
  d3d11sw::SimulatedAdapter a;
  a.vendor_id = 0x8086;
  a.description = L"Intel";
  a.luid = {0x0000ABCD, 0};
  d3d11sw::SimulatedAdapter b;
  b.vendor_id = 0x10DE;
  b.description = L"NVIDIA";
  b.luid = {0x00000010, 0x2};
  d3d11sw::SetSimulatedAdapters({a, b});
  const EncodeCommon::ProbeCommandLine line =
      EncodeCommon::BuildProbeCommandLine(EncodeCommon::kQsvProbeName);
  ASSERT_EQ(line.argv.size(), 3u);
  EXPECT_EQ(line.argv[0], platform::HostExecutableDir() + "/NimbusCapture-qsv-test");
  EXPECT_EQ(line.argv[1], "abcd");
  EXPECT_EQ(line.argv[2], "200000010");
  EXPECT_EQ(line.Text(), line.argv[0] + " abcd 200000010");
}

// With no adapters the command line is the probe's path alone.
TEST_F(ProbeRun, CommandLineWithoutAdapters) {
  d3d11sw::SetSimulatedAdapters({});
  EXPECT_EQ(EncodeCommon::BuildProbeCommandLine("p").argv.size(), 1u);
}

// The probe runs as a child on kIntelDgpu, picks the Arc at index 1, logs one level-3 line, and
// leaves its parsed table readable through CurrentQsvAdapterTable.
TEST_F(ProbeRun, QsvProbeChoosesTheDiscreteIntelAdapter) {
  SetMachine(kIntelDgpu);
  QsvProbeChoice choice;
  ASSERT_TRUE(EncodeCommon::RunQsvProbe(&log_, &choice));
  EXPECT_EQ(choice.index, 1u);
  EXPECT_TRUE(choice.is_dgpu);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"3: is_dgpu:1 Index:1"});
  const QsvAdapterTable table = EncodeCommon::CurrentQsvAdapterTable();
  EXPECT_EQ(Describe(table, 1), "1:1,1,1,1");
}

// One way a probe can fail, with the message each probe should log at level 3, matched as a
// prefix.
struct FaultCase {
  const char* name;
  const char* fault;       // CASTVAULT_QSV_PROBE_FAULT / CASTVAULT_AMF_PROBE_FAULT
  const char* probe_name;  // empty: the real one
  const char* qsv_message;  // empty: none
  const char* amf_message;
};

class ProbeFault : public ProbeRun, public ::testing::WithParamInterface<FaultCase> {};

// The QSV probe runs first on an Intel machine, then the AMF probe on an AMD machine into the same
// log, so the AMF message is always the last line; the 400 ms timeout keeps the hanging case well
// under the 8000 ms bound.
TEST_P(ProbeFault, CountsAsFailedWithItsMessage) {
  const FaultCase& c = GetParam();
  EncodeCommon::ProbeOptions options;
  options.probe_name = c.probe_name;
  options.timeout_ms = 400;
  options.amf_runtime = "AudioNimbus.dll";  // any library present beside the program
  // An empty fault leaves both variables unset (SetUp cleared them), so the probes run normally;
  // the Missing case fails through its unknown probe name instead.
  if (*c.fault) {
    setenv("CASTVAULT_QSV_PROBE_FAULT", c.fault, 1);
    setenv("CASTVAULT_AMF_PROBE_FAULT", c.fault, 1);
  }

  SetMachine(kIntelDgpu);
  const int64_t start = platform::now_ms();
  QsvProbeChoice choice;
  EXPECT_FALSE(EncodeCommon::RunQsvProbe(&log_, &choice, options));
  std::vector<std::string> lines = log_.lines();
  if (*c.qsv_message) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.qsv_message, 0), 0u) << lines[0];
  } else {
    EXPECT_TRUE(lines.empty()) << lines[0];
  }

  SetMachine(kAmd);
  EXPECT_FALSE(EncodeCommon::RunAmfProbe(&log_, options));
  lines = log_.lines();
  // The QSV run added one line only when it had a message, so the AMF run makes the count 2 or 1.
  ASSERT_EQ(lines.size(), *c.qsv_message ? 2u : 1u);
  EXPECT_EQ(lines.back().rfind(c.amf_message, 0), 0u) << lines.back();
  EXPECT_LT(platform::now_ms() - start, 8000);
}

// AnswersFalse and Garbage fail the QSV run without a message, while the AMF message carries the
// probe's own output after its text.
INSTANTIATE_TEST_SUITE_P(
    Probes, ProbeFault,
    ::testing::Values(
        FaultCase{"Missing", "", "NimbusCapture-missing-test",
                  "3:Failed to launch the sqv test process I guess",
                  "3:Failed to launch the AMF test process I guess"},
        FaultCase{"Silent", "crash", "", "3:Seems the sqv test subprocess crashed.",
                  "3:Seems the AMF test subprocess crashed."},
        FaultCase{"Hanging", "hang", "", "3:Probe ", "3:Probe "},
        FaultCase{"AnswersFalse", "false", "", "",
                  "3:Seems the AMF not support H264. adapters=2\nsupports_avc=false\n"},
        FaultCase{"Garbage", "garbage", "", "", "3:Seems the AMF not support H264. \x01\x02"}),
    [](const ::testing::TestParamInfo<FaultCase>& case_info) { return std::string(case_info.param.name); });

// With a present runtime and an AMD adapter the probe succeeds and logs nothing.
TEST_F(ProbeRun, AmfProbeSaysYesOnAnAmdMachine) {
  SetMachine(kAmd);
  EncodeCommon::ProbeOptions options;
  options.amf_runtime = "AudioNimbus.dll";
  EXPECT_TRUE(EncodeCommon::RunAmfProbe(&log_, options));
  EXPECT_TRUE(log_.lines().empty());
}

// A missing runtime fails the probe with this single message.
TEST_F(ProbeRun, AmfProbeNeedsTheRuntime) {
  SetMachine(kAmd);
  EncodeCommon::ProbeOptions options;
  options.amf_runtime = "NoSuchRuntime.dll";
  EXPECT_FALSE(EncodeCommon::RunAmfProbe(&log_, options));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"3:No amf Library"});
}

}  // namespace
